// Comparing two disc images of the game file by file, for a patch made from them: their tables read and checked, both
// images read once each in sector order with the digests made as the bytes pass, and the items that
// turn the original into the modified image, or every reason why no patch can; then the changed
// files' data read into the patch.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/file_table.h"
#include "patch/patch_writer.h"

// An id as the comparison's messages and a patch's file names write it: eight upper-case hex digits.
std::string idText(std::uint32_t id);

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

// Where a data item's data lie in the modified image: the stretch the game reads of the file, whose
// digest the comparison made; the data are its bytes up to dataLengths' (only zeros follow).
struct ItemDataSource {
  std::uint64_t start = 0, length = 0;
  FileDigest digest;
};

// What the comparison found.
struct ImageDiff {
  // In patch order. The data are not held: readItemData reads them into the patch's layout.
  std::vector<PatchItemSource> items;
  // Each item's data length. Once the data would pass what the patcher can load, no more are counted:
  // those items give the length of their stretch instead, which tells how large the patch would be.
  std::vector<std::uint64_t> dataLengths;
  std::vector<ItemDataSource> dataSources;  // per item; a link's is empty
  bool dataLeftOut = false;
  std::vector<std::string> refusals;  // every difference a patch cannot say, each a line
  std::size_t changedFiles = 0, linkedFiles = 0;
  std::string readFailure;  // not empty: an image could not be read (an I/O failure)
};

// Compares the two images read by readImageTables and gives the items, or every refusal.
void diffImages(const ImageTables& original, const ImageTables& modified, ImageDiff* diff);

// Reads each data item's data from the modified image into its place in `layout`, the items laid out
// with room for dataLengths (layOutPatchWithRoom). False, with the reason in diff->readFailure, when a
// read fails or a stretch no longer holds what the comparison digested.
bool readItemData(const ImageTables& modified, ImageDiff* diff, std::vector<unsigned char>* layout);
