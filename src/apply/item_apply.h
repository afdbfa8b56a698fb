// Item application: applies the items of a loaded patch to the opened disc image, in patch order.
#pragma once
#include <cstdio>

#include "patch/patch_file.h"

inline constexpr const char* PROGRESS_TEXT = "\rPatching %3i/%3i";
inline constexpr const char* ARCHIVE_MISSING = "Unable to find the internal archive %08X in %i\n";
inline constexpr const char* FILE_MISSING = "Unable to find the file %08X in %i\n";

// Applies every item of a checked patch to `image` (opened "r+b"), then flushes the image and syncs
// it to the disc. A missing archive or file prints its message and stops the program; a failed
// write stops it too. Returns only when every item was handled.
void applyItems(const PatchBuffer& patch, std::FILE* image);
