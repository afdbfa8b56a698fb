// What the tests of applying patches share, in process and end to end: a disc laid out with seeded
// runs, one internal archive, data and link items, and the patcher's progress text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

// The archive of these tests: a root-table file at relative sector 10, whose table lies there.
inline constexpr std::uint32_t TEST_ARCHIVE_ID = 0xA1C0;
inline constexpr std::uint32_t TEST_ARCHIVE_TABLE = 10 + TEST_DATA_BASE;

// The archive's root entry: eight sectors from relative sector 10.
TestEntry archiveEntry();
// A sparse image.iso in `dir`: every run holds a pattern seeded by its entry's id, then the root
// table and, when it has entries, the archive's table are written over them. Gives its path.
std::string layDisc(const TempDir& dir, const std::vector<TestEntry>& root, const std::vector<TestEntry>& archive = {});

// The entry size a data item of these tests gives its file, told apart by the file's id.
std::uint32_t itemEntrySize(std::uint32_t fileId);
PatchItemSource dataItem(std::uint32_t fileId, std::vector<unsigned char> data, std::uint32_t flag = 0,
                         std::uint32_t archiveId = 0);
// A link item; it gets data fields anyway, which a link must ignore.
PatchItemSource linkItem(std::uint32_t fileId, std::uint32_t linkId, std::uint32_t archiveId = 0);

struct RunPlan;
// Works `source` out against the image at `imagePath`, nothing written, with each item's file
// digests before and after it, made with `algorithm` (patch_file.h).
RunPlan planWithDigests(const PatchSource& source, const std::string& imagePath,
                        std::uint8_t algorithm = IDENTITY_XXH3_128_ENTRY);
// Gives every item of `source` the identity that vt2tool make --source gives it: the digests of its
// file before (source) and after (result) the item, worked out against the image at `imagePath`
// with nothing written, in `algorithm`.
void giveIdentities(PatchSource* source, const std::string& imagePath,
                    std::uint8_t algorithm = IDENTITY_XXH3_128_ENTRY);

// A number as "%3i" prints it.
std::string pad3(int value);
// The progress text of item `item` (from 1) of `count`.
std::string progress(int item, int count);
