// File tables: the on-disc table layout, its 16-byte FileEntry, and the one in-memory FileTable
// that holds a single table of the image at a time.
#pragma once
#include <cstdint>
#include <cstdio>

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
inline constexpr std::uint16_t BLOCKS_MASK = 0x3FFF;
inline constexpr std::uint16_t ENTRY_FLAG = 0x4000;
inline constexpr const char* TABLE_READ_FAILURE = "Unable to read the file table at sector %llu\n";

struct FileEntry {
  std::uint32_t id;
  std::uint16_t aux;
  std::uint16_t blocks;
  std::uint32_t sector;
  std::uint32_t size;
};

struct FileTable {
  std::uint32_t sector = 0;    // absolute sector of the table held
  std::uint32_t dataBase = 0;  // sector to which entry sectors are relative
  std::FILE* image = nullptr;
  std::uint32_t count = 0;
  FileEntry* entries = nullptr;
};

inline std::uint32_t blocksValue(std::uint32_t length) { return length / 2048; }
inline std::uint32_t entrySectors(const FileEntry& entry) { return (entry.blocks & BLOCKS_MASK) + 1u; }

void decodeFileEntry(const unsigned char bytes[FILE_ENTRY_SIZE], FileEntry* entry);
void encodeFileEntry(const FileEntry& entry, unsigned char bytes[FILE_ENTRY_SIZE]);

// Prints TABLE_READ_FAILURE for a table at an absolute sector and stops: a table that cannot be
// read whole is never used, so nothing is written for it.
[[noreturn]] void stopOnTableRead(std::uint64_t absoluteSector);

void bindTable(FileTable* table, std::FILE* image, std::uint32_t dataBase);
// Reads the table at an absolute sector; a table that cannot be read whole stops the run.
void loadTable(FileTable* table, std::uint32_t absoluteSector);
// Writes all entries back at the table's sector + 4. Not flushed by itself.
void storeTable(FileTable* table);
// Index of the first entry with `id`, or `count` when none has it.
std::uint32_t findEntry(const FileTable& table, std::uint32_t id);
// Clears the entry's old run when the sector changes, then writes the data at `newSector` and
// rewrites the entry and the table.
void replaceFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
                 std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag);
// As replaceFile, but never clears the old run.
void placeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag);
void releaseTable(FileTable* table);
