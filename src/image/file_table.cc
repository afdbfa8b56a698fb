// Reading, searching, rewriting and writing back the one file table held in memory.
#include "image/file_table.h"

#include <cstdlib>
#include <cstring>

#include "dialogue/dialogue.h"
#include "image/image_sectors.h"
#include "platform/platform.h"

namespace {

static_assert(sizeof(FileEntry) == FILE_ENTRY_SIZE, "entries are read in place before decoding");

std::uint32_t readU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t readU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void putU32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putU16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

// Whether `byteCount` bytes follow the stream's position before the end of the image.
bool imageHolds(std::FILE* image, std::uint64_t from, std::uint64_t byteCount) {
  if (!seekFileEnd64(image)) return false;
  std::int64_t end = tellFile64(image);
  return end >= 0 && static_cast<std::uint64_t>(end) >= from && static_cast<std::uint64_t>(end) - from >= byteCount;
}

// Steps 2 to 8 of a rewrite, shared by replaceFile and placeFile.
void writeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  FileEntry& entry = table->entries[index];
  entry.sector = newSector;
  entry.size = sizeValue;
  entry.blocks = static_cast<std::uint16_t>(blocksValue(length));
  if (setFlag) entry.blocks |= ENTRY_FLAG;
  writeImageAt(table->image, dataOffset(std::uint64_t{newSector} + table->dataBase), data, length);
  flushImage(table->image);
  storeTable(table);
}

}  // namespace

void stopOnTableRead(std::uint64_t absoluteSector) {
  std::printf(TABLE_READ_FAILURE, static_cast<unsigned long long>(absoluteSector));
  haltWithNotice();
}

void decodeFileEntry(const unsigned char bytes[FILE_ENTRY_SIZE], FileEntry* entry) {
  entry->id = readU32(bytes);
  entry->aux = readU16(bytes + 4);
  entry->blocks = readU16(bytes + 6);
  entry->sector = readU32(bytes + 8);
  entry->size = readU32(bytes + 12);
}

void encodeFileEntry(const FileEntry& entry, unsigned char bytes[FILE_ENTRY_SIZE]) {
  putU32(bytes, entry.id);
  putU16(bytes + 4, entry.aux);
  putU16(bytes + 6, entry.blocks);
  putU32(bytes + 8, entry.sector);
  putU32(bytes + 12, entry.size);
}

void bindTable(FileTable* table, std::FILE* image, std::uint32_t dataBase) {
  table->image = image;
  table->dataBase = dataBase;
}

void loadTable(FileTable* table, std::uint32_t absoluteSector) {
  table->sector = absoluteSector;
  std::uint64_t countAt = tableOffset(absoluteSector);
  unsigned char countBytes[4];
  if (!seekVerified(table->image, countAt) || std::fread(countBytes, 4, 1, table->image) != 1)
    stopOnTableRead(absoluteSector);
  std::uint32_t count = readU32(countBytes);
  std::uint64_t entryBytes = std::uint64_t{count} * FILE_ENTRY_SIZE;
  // A count that runs past the end of the image means this is not the expected disc image.
  if (!imageHolds(table->image, countAt + 4, entryBytes) || !seekVerified(table->image, countAt + 4))
    stopOnTableRead(absoluteSector);
  std::free(table->entries);
  table->entries = nullptr;
  table->count = 0;
  auto* entries = static_cast<FileEntry*>(std::malloc(entryBytes ? entryBytes : 1));
  if (!entries || (count > 0 && std::fread(entries, FILE_ENTRY_SIZE, count, table->image) != count)) {
    std::free(entries);
    stopOnTableRead(absoluteSector);
  }
  // Decode in place: each record's bytes become the fields of the same 16 bytes.
  for (std::uint32_t k = 0; k < count; ++k) {
    unsigned char raw[FILE_ENTRY_SIZE];
    std::memcpy(raw, &entries[k], FILE_ENTRY_SIZE);
    decodeFileEntry(raw, &entries[k]);
  }
  table->entries = entries;
  table->count = count;
}

void storeTable(FileTable* table) {
  // The stream's buffer gathers the records into one write of count x 16 bytes.
  if (!seekVerified(table->image, tableOffset(table->sector) + 4)) stopOnWriteFailure();
  for (std::uint32_t k = 0; k < table->count; ++k) {
    unsigned char raw[FILE_ENTRY_SIZE];
    encodeFileEntry(table->entries[k], raw);
    if (std::fwrite(raw, FILE_ENTRY_SIZE, 1, table->image) != 1) stopOnWriteFailure();
  }
}

std::uint32_t findEntry(const FileTable& table, std::uint32_t id) {
  for (std::uint32_t k = 0; k < table.count; ++k)
    if (table.entries[k].id == id) return k;
  return table.count;
}

void replaceFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
                 std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  const FileEntry& entry = table->entries[index];
  if (entry.sector != newSector)
    clearSectors(table->image, std::uint64_t{entry.sector} + table->dataBase, entrySectors(entry) * SECTOR_SIZE);
  writeFile(table, index, data, length, newSector, sizeValue, setFlag);
}

void placeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  writeFile(table, index, data, length, newSector, sizeValue, setFlag);
}

void releaseTable(FileTable* table) {
  table->count = 0;
  std::free(table->entries);
  table->entries = nullptr;
  if (table->image) std::fclose(table->image);
  table->image = nullptr;
}
