// The staged image: every read and write of a run goes through it. Writes stay in memory until the
// run is committed; reads see the staged bytes where the run wrote and the disc elsewhere.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/file_table.h"

inline constexpr const char* IMAGE_CUT_SHORT = "The ISO is cut short: the patch would write past its end\n";

// One staged piece of the image. It refers to bytes that outlive the run (the patch's), to a table's
// entries, or, with neither, stands for zeros: a staged image never holds zeros as bytes.
struct StagedSegment {
  std::uint64_t length = 0;
  const unsigned char* bytes = nullptr;
  const CachedTable* table = nullptr;
  std::uint64_t tableByte = 0;  // where in the table's entries the segment begins
};

struct StagedImage {
  std::FILE* file = nullptr;
  std::string path;
  std::uint64_t size = 0;    // the disc's size when staging began: no write may pass it
  bool regular = true;       // a regular file reaches every position; other files are really positioned
  std::uint64_t position = 0;  // where the last positioning, read or write left the image
  std::map<std::uint64_t, StagedSegment> segments;  // by offset, never overlapping
  std::vector<std::unique_ptr<CachedTable>> tables;  // every table loaded in the run
  std::map<std::uint64_t, CachedTable*> liveTables;  // tables that still read as cached, by their count byte
  std::uint64_t longestTable = 0;                    // in bytes, count word included
};

// Starts staging over an opened image, whose path names the run's undo journal.
void stageImage(StagedImage* image, std::FILE* file, const char* path);
// Forgets what was staged and every cached table; the file stays open.
void releaseStagedImage(StagedImage* image);
// `count` bytes at `offset` as the run sees them; false when the disc cannot give them.
bool readStaged(StagedImage* image, std::uint64_t offset, void* out, std::uint64_t count);
// Staged writes. A write that would pass the end of the image stops the run with IMAGE_CUT_SHORT.
void stageZeros(StagedImage* image, std::uint64_t offset, std::uint64_t count);
void stageReference(StagedImage* image, std::uint64_t offset, const unsigned char* bytes, std::uint64_t count);
void stageTableEntries(StagedImage* image, const CachedTable* table);
// Copies the staged bytes that fall in [offset, offset + count) over `out`; the rest stays as it is.
void stagedBytesOver(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count);
// The same over zeros: the staged bytes of a range that segments cover.
void stagedBytes(const StagedImage& image, std::uint64_t offset, unsigned char* out, std::uint64_t count);
// The cached table at an absolute sector, or null when it must be read.
CachedTable* cachedTableAt(StagedImage* image, std::uint32_t sector);
CachedTable* keepTable(StagedImage* image, std::unique_ptr<CachedTable> table);
