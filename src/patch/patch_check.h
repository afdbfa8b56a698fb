// Loading a patch and checking it before anything of it is shown, with the messages of each refusal:
// one road for the patcher's dialogue and for vt2tool.
#pragma once
#include <cstdio>

#include "patch/patch_file.h"

// Formats filled in with the patch's path (and, for a damaged patch, the reason).
inline constexpr const char* PATCH_OPEN_FAILURE = "Unable to open %s\n";
inline constexpr const char* PATCH_READ_FAILURE = "Unable to read %s\n";
inline constexpr const char* INVALID_PATCH = "%s is an invalid patch of Vantarra II\n";
inline constexpr const char* DAMAGED_PATCH = "%s is a damaged patch of Vantarra II (%s)\n";

enum class PatchCheck { valid, cannotOpen, cannotRead, invalid, damaged };

// Loads the patch at `path` and checks its magic and its blocks. Anything but valid prints its
// message to `messages` and releases what was loaded.
PatchCheck loadCheckedPatch(const char* path, PatchBuffer* patch, std::FILE* messages);
