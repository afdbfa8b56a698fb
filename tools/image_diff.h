// Comparing two disc images of the game file by file, for `diff`: their tables read and checked, both
// images read once each in sector order with the digests made as the bytes pass, and the items that
// turn the original into the modified image, or every reason why no patch can.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/file_table.h"
#include "patch/patch_writer.h"

// One table of an image: the root table (archive id 0) or an internal archive's.
struct ImageTable {
  std::uint32_t archiveId = 0;
  std::uint64_t absoluteSector = ROOT_TABLE_SECTOR;
  std::vector<FileEntry> entries;
};

// An image's tables as they lie on the disc. A root-table file is taken for an internal archive when
// its first sector holds a table: a count of 1 or more whose entries fit its run, every entry with
// bit 15 of its blocks word clear and its run inside the image.
struct ImageTables {
  std::string path;
  std::FILE* file = nullptr;  // the caller's
  std::uint64_t size = 0;
  std::vector<ImageTable> tables;  // the root table first, then the archives in root-table order
};

// Reads the root table and the archives' tables; false, with the reason in `error`, for a file that
// is not a disc image of the game or is cut short. An I/O failure sets `ioFailure`.
bool readImageTables(ImageTables* image, std::string* error, bool* ioFailure);

// What the comparison found.
struct ImageDiff {
  std::vector<PatchItemSource> items;  // in patch order
  // Each item's data length. Once the data held would pass what the patcher can load, no more are
  // held: those items have no data, and only their lengths tell how large the patch would be.
  std::vector<std::uint64_t> dataLengths;
  bool dataLeftOut = false;
  std::vector<std::string> refusals;   // every difference a patch cannot say, each a line
  std::size_t changedFiles = 0, linkedFiles = 0;
  std::string readFailure;  // not empty: an image could not be read (an I/O failure)
};

// Compares the two images read by readImageTables and gives the items, or every refusal.
void diffImages(const ImageTables& original, const ImageTables& modified, ImageDiff* diff);

// How much of an image a sweep reads at a time.
inline constexpr std::size_t SWEEP_PIECE = 8u << 20;
