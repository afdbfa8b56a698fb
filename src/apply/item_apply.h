// Item application: works a loaded patch out against the staged image, item by item in patch
// order, then commits the whole run to the disc image at once.
#pragma once
#include <cstdint>
#include <cstdio>

#include "patch/patch_file.h"

struct StagedImage;

inline constexpr const char* PROGRESS_TEXT = "\rPatching %3i/%3i";
inline constexpr const char* ARCHIVE_MISSING = "Unable to find the internal archive %08X in %i\n";
inline constexpr const char* FILE_MISSING = "Unable to find the file %08X in %i\n";

// Applies every item of a checked patch to the staged image, with the progress and the messages
// of each item; nothing reaches the disc. A missing archive or file prints its message and stops
// the program. Gives the number of files that fit nowhere and were left as they were.
std::int32_t planItems(const PatchBuffer& patch, StagedImage* image);
// Plans the run against `image` (opened "r+b" from `imagePath`), then writes it through the undo
// journal beside the image and syncs it. A stop during the plan writes nothing. Gives the number
// of files not written.
std::int32_t applyItems(const PatchBuffer& patch, std::FILE* image, const char* imagePath);
