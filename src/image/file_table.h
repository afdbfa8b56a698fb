// File tables: the on-disc table layout, its 16-byte FileEntry, and the one in-memory FileTable
// through which a run reads and changes the tables of its staged image.
#pragma once
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "disc/disc_layout.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"  // FileDigest

// On-disc table at absolute sector S, little-endian:
//   S * 2048 + 0    u32 entry count (read, never written)
//   S * 2048 + 4    count x FileEntry, back to back, across sector boundaries
// FileEntry, 16 bytes:
//   0 u32 id | 4 u16 aux | 6 u16 blocks | 8 u32 sector (relative to the data base) | 12 u32 size
// blocks: bits 0..13 the sectors occupied less one, bit 14 ENTRY_FLAG, bit 15 always written 0.
// An entry's run is (blocks & BLOCKS_MASK) + 1 sectors from absolute sector sector + data base.
//
// Blocks rule: data of L bytes have the blocks value B = L / 2048 and take K = B + 1 sectors.
inline constexpr std::uint32_t FILE_ENTRY_SIZE = 16;
inline constexpr const char* TABLE_READ_FAILURE = "Unable to read the file table at sector %llu\n";

struct FileEntry {
  std::uint32_t id;
  std::uint16_t aux;
  std::uint16_t blocks;
  std::uint32_t sector;
  std::uint32_t size;
};

// A table as the run has read it. The staged image keeps every table loaded in a run as a source of
// its bytes, so loading one again costs nothing and storing one copies nothing; an index of ids and
// of the sectors the entries cover keeps look-ups and the shared-run check independent of the
// table's size.
struct CachedTable {
  std::uint32_t sector = 0;
  std::vector<FileEntry> entries;
  std::unordered_map<std::uint32_t, std::uint32_t> firstById;
  std::vector<std::uint32_t> nextWithId;  // per entry: the next entry with its id, or the count
  bool idsChanged = false;                // an id was rewritten: the id index is built again before its next use
  // Relative sector -> how many entry runs cover the sectors from there up to the next key.
  std::map<std::uint64_t, std::uint32_t> coverage;
  StagedSource source;  // the table's bytes, count word included, laid out from the entries
};

// The run's one table: the table loaded last. Entries are changed through setEntry; a change not
// stored with storeTable before the next load is dropped, as if the table were read anew.
struct FileTable {
  std::uint32_t sector = 0;    // absolute sector of the table held
  std::uint32_t dataBase = 0;  // sector to which entry sectors are relative
  StagedImage* image = nullptr;
  std::uint32_t count = 0;
  const FileEntry* entries = nullptr;
  CachedTable* held = nullptr;
  std::vector<std::pair<std::uint32_t, FileEntry>> unstored;  // changed entries and their stored values
};

inline std::uint32_t blocksValue(std::uint32_t length) { return length / SECTOR_SIZE; }
inline std::uint32_t entrySectors(const FileEntry& entry) { return (entry.blocks & BLOCKS_MASK) + 1u; }
// Where entry `index` of the table at an absolute sector lies in the image.
inline std::uint64_t entryOffset(std::uint32_t tableSector, std::uint32_t index) {
  return std::uint64_t{tableSector} * SECTOR_SIZE + 4 + std::uint64_t{index} * FILE_ENTRY_SIZE;
}

void decodeFileEntry(const unsigned char bytes[FILE_ENTRY_SIZE], FileEntry* entry);
void encodeFileEntry(const FileEntry& entry, unsigned char bytes[FILE_ENTRY_SIZE]);
// `count` bytes of a cached table's entries as they lie on disc, from byte `from` of its entries.
void encodeTableBytes(const CachedTable& table, std::uint64_t from, unsigned char* out, std::uint64_t count);

// Prints TABLE_READ_FAILURE for a table at an absolute sector and stops: a table that cannot be
// read whole is never used, so nothing is written for it.
[[noreturn]] void stopOnTableRead(std::uint64_t absoluteSector);

void bindTable(FileTable* table, StagedImage* image, std::uint32_t dataBase);
// Reads the table at an absolute sector; a table that cannot be read whole stops the run.
void loadTable(FileTable* table, std::uint32_t absoluteSector);
// Stages all entries at the table's sector + 4.
void storeTable(FileTable* table);
// Index of the first entry with `id`, or `count` when none has it.
std::uint32_t findEntry(const FileTable& table, std::uint32_t id);
// Index of the next entry after `index` with the same id, or `count`.
std::uint32_t nextEntryWithId(const FileTable& table, std::uint32_t index);

// Where a file was looked for: found, or where the search ended. tableOutOfReach: the archive's
// entry puts its table past the last sector a table can begin at (a 32-bit sector), so it is never
// read (a wrapped sum would name some other sector as its table).
enum class FileFound { file, missingArchive, tableOutOfReach, missingFile };
struct FileLookup {
  FileFound found = FileFound::file;
  std::uint64_t tableSector = ROOT_TABLE_SECTOR;  // the table held, or the archive's out of reach
  std::uint32_t index = 0;                        // the file's entry in it
};
// With the root table held, loads the table of the root's archive `archiveId` (0: the root table
// stays). Its absolute sector, the archive entry's sector plus the data base in 64 bits, goes to
// `*tableBeingRead` (when given) before it is read, so that a stop in the read finds it there; a
// table that cannot be read stops the run in loadTable.
FileLookup findFileTable(FileTable* table, std::uint32_t archiveId, std::uint64_t* tableBeingRead = nullptr);
// The same, then the first entry with `fileId` in that table.
FileLookup findFileEntry(FileTable* table, std::uint32_t archiveId, std::uint32_t fileId,
                         std::uint64_t* tableBeingRead = nullptr);
// Changes one entry of the held table in memory; storeTable writes it.
void setEntry(FileTable* table, std::uint32_t index, const FileEntry& entry);
// Whether any sector of the entry's run is covered by another entry of the held table or holds the
// table itself (an archive may list its own first sector as a file).
bool entryRunIsShared(const FileTable& table, std::uint32_t index);
// The digest in `algorithm` (patch_file.h) of an entry of the held table, over its run as the run
// sees it (staged bytes over the disc's). False when the run cannot be read.
bool entryDigest(const FileTable& table, const FileEntry& entry, std::uint8_t algorithm, FileDigest* digest);
// Clears the entry's old run when the sector changes, then writes the data at `newSector` and
// rewrites the entry and the table. The data must stay unchanged until the run is committed.
void replaceFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
                 std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag);
// As replaceFile, but never clears the old run.
void placeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag);
// Drops unstored changes and lets go of the held table (the staged image keeps the tables).
void releaseTable(FileTable* table);
