// Reading, searching, changing and writing back the file tables of the staged image.
#include "image/file_table.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "halt/halt.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

// The coverage map always holds key 0 and never two neighbours with the same count, so a run's
// sectors are looked at in a step or two, whatever the table's size.
void splitCoverage(std::map<std::uint64_t, std::uint32_t>& coverage, std::uint64_t at) {
  // Each key's count holds up to the next key. Key 0 guarantees that a key at or below `at`
  // exists, so stepping back is valid; the new key repeats that count and changes no sector's
  // coverage.
  auto it = std::prev(coverage.upper_bound(at));
  if (it->first != at) coverage.emplace_hint(std::next(it), at, it->second);
}

void mergeCoverage(std::map<std::uint64_t, std::uint32_t>& coverage, std::uint64_t at) {
  auto it = coverage.find(at);
  if (it != coverage.end() && it != coverage.begin() && std::prev(it)->second == it->second) coverage.erase(it);
}

// Adds or takes away one entry's run, as the half-open range from first to end. With {0:0}, a run
// of 3 sectors at 10 gives {0:0, 10:1, 13:0}; another 3 at 12 gives {0:0, 10:1, 12:2, 13:1, 15:0}.
// Taking the second away again restores the former map. Counts inside the run all move by one, so
// only its two ends can come to equal their neighbours and need merging.
void addCoverage(CachedTable* table, const FileEntry& entry, bool add) {
  std::uint64_t first = entry.sector;
  std::uint64_t end = first + entrySectors(entry);
  auto& coverage = table->coverage;
  splitCoverage(coverage, first);
  splitCoverage(coverage, end);
  for (auto it = coverage.find(first); it->first < end; ++it) it->second = add ? it->second + 1 : it->second - 1;
  mergeCoverage(coverage, end);
  mergeCoverage(coverage, first);
}

// Chains entries with equal ids in ascending order, with `count` as the end mark. Ids A, B, A give
// firstById A=0 and B=1, and nextWithId 2, 3, 3.
void indexIds(CachedTable* table) {
  auto count = static_cast<std::uint32_t>(table->entries.size());
  table->firstById.clear();
  table->nextWithId.assign(count, count);
  // From the last entry to the first, so that each id ends up with its first entry.
  for (std::uint32_t k = count; k-- > 0;) {
    auto [it, fresh] = table->firstById.try_emplace(table->entries[k].id, k);
    if (!fresh) {
      table->nextWithId[k] = it->second;
      it->second = k;
    }
  }
  table->idsChanged = false;
}

// Keeps the coverage in step with the entry, so the old run must be taken away before `old` is
// overwritten. A change of ENTRY_FLAG alone leaves the run as it was. A new id only marks the
// index stale; the next lookup rebuilds it.
void changeEntry(CachedTable* table, std::uint32_t index, const FileEntry& entry) {
  FileEntry& old = table->entries[index];
  if (old.sector != entry.sector || (old.blocks & BLOCKS_MASK) != (entry.blocks & BLOCKS_MASK)) {
    addCoverage(table, old, false);
    addCoverage(table, entry, true);
  }
  if (old.id != entry.id) table->idsChanged = true;
  old = entry;
}

// Changes that were never stored are lost when another table is loaded, as if it were read anew.
void dropUnstored(FileTable* table) {
  // Each index is listed once, with its value from before its first unstored change, so the order
  // of restoring does not matter.
  for (const auto& [index, stored] : table->unstored) changeEntry(table->held, index, stored);
  table->unstored.clear();
}

// The staged image's way to a cached table's bytes: its count word, then its entries, encoded when
// they are asked for.
void layOutTable(const void* owner, std::uint64_t from, unsigned char* out, std::uint64_t count) {
  const auto& table = *static_cast<const CachedTable*>(owner);
  unsigned char countWord[4];
  putU32(countWord, static_cast<std::uint32_t>(table.entries.size()));
  // `from` counts from the count word. A request for 6 bytes from 2 takes two bytes here, then
  // four from entry byte 0. If bytes are still wanted after the loop, `from` is at least 4, so the
  // subtraction below cannot wrap.
  for (; count > 0 && from < sizeof countWord; --count) *out++ = countWord[from++];
  if (count > 0) encodeTableBytes(table, from - sizeof countWord, out, count);
}

// The cached table at an absolute sector, or null when it must be read.
CachedTable* cachedTableAt(const StagedImage& image, std::uint32_t absoluteSector) {
  StagedSource* source = liveSourceAt(image, tableOffset(absoluteSector));
  // The cast relies on a source found at a table's offset having a CachedTable as its owner, as
  // readTable sets it.
  return source ? static_cast<CachedTable*>(source->owner) : nullptr;
}

CachedTable* readTable(FileTable* table, std::uint32_t absoluteSector) {
  StagedImage* image = table->image;
  std::uint64_t countAt = tableOffset(absoluteSector);
  unsigned char countBytes[4];
  if (!seekVerified(image, countAt) || !readStaged(image, countAt, countBytes, 4)) stopOnTableRead(absoluteSector);
  std::uint32_t count = readU32(countBytes);
  // Worked out in 64 bits, so that a huge count from a wrong image cannot wrap and slip past the
  // size check.
  std::uint64_t entryBytes = std::uint64_t{count} * FILE_ENTRY_SIZE;
  // A count that runs past the end of the image means this is not the expected disc image.
  if (countAt + 4 + entryBytes > image->size || !seekVerified(image, countAt + 4)) stopOnTableRead(absoluteSector);
  // An empty table still asks for one byte, so that null can only mean a failed allocation.
  auto* raw = static_cast<unsigned char*>(std::malloc(entryBytes ? entryBytes : 1));
  if (!raw || !readStaged(image, countAt + 4, raw, entryBytes)) {
    // Freed by hand first: stopOnTableRead throws, and nothing else owns this buffer.
    std::free(raw);
    stopOnTableRead(absoluteSector);
  }
  auto cached = std::make_shared<CachedTable>();
  cached->sector = absoluteSector;
  cached->entries.resize(count);
  for (std::uint32_t k = 0; k < count; ++k)
    decodeFileEntry(raw + std::uint64_t{FILE_ENTRY_SIZE} * k, &cached->entries[k]);
  std::free(raw);
  indexIds(cached.get());
  // Key 0 must be there before the first addCoverage, because splitCoverage steps back to a key at
  // or below its sector.
  cached->coverage.emplace(0, 0);
  for (const FileEntry& entry : cached->entries) addCoverage(cached.get(), entry, true);
  cached->source = {countAt, 4 + entryBytes, layOutTable, cached.get()};
  // The plain pointer is taken before the move, which leaves `cached` empty.
  CachedTable* kept = cached.get();
  keepSource(image, &kept->source, std::move(cached));
  return kept;
}

// What replaceFile and placeFile share: the entry takes its new sector, size and blocks, the data
// are staged there, and the table is stored.
void writeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  // A copy is changed, not the entry in place: setEntry still needs the old values, to keep them
  // for undoing and to take the old run out of the coverage.
  FileEntry entry = table->entries[index];
  entry.sector = newSector;
  entry.size = sizeValue;
  // The run's length comes from the staged bytes, while the size field takes sizeValue, so the two
  // may differ. The word is built anew: the old entry's flag is not copied over.
  entry.blocks = static_cast<std::uint16_t>(blocksValue(length));
  if (setFlag) entry.blocks |= ENTRY_FLAG;
  setEntry(table, index, entry);
  writeImageAt(table->image, dataOffset(std::uint64_t{newSector} + table->dataBase), data, length);
  // This stores the whole table, so other changes made with setEntry and not yet stored become
  // lasting too.
  storeTable(table);
}

}  // namespace

void stopOnTableRead(std::uint64_t absoluteSector) {
  // A variadic call does not convert its arguments to the format's types, hence the cast.
  stopRun(StopKind::tableUnreadable, TABLE_READ_FAILURE, static_cast<unsigned long long>(absoluteSector));
}

// The byte offsets must match encodeFileEntry's: a stored table is encoded again as a whole, so a
// mismatch would alter entries that nobody changed.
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

// Encodes one entry at a time and copies the part asked for, so a range may start and end inside
// entries. With 16-byte entries, 30 bytes from 20 take 12 of entry 1, all 16 of entry 2 and 2 of
// entry 3. The range must lie within the entries; it is not checked here.
void encodeTableBytes(const CachedTable& table, std::uint64_t from, unsigned char* out, std::uint64_t count) {
  while (count > 0) {
    unsigned char raw[FILE_ENTRY_SIZE];
    encodeFileEntry(table.entries[from / FILE_ENTRY_SIZE], raw);
    std::uint64_t skip = from % FILE_ENTRY_SIZE;
    std::uint64_t part = FILE_ENTRY_SIZE - skip < count ? FILE_ENTRY_SIZE - skip : count;
    std::memcpy(out, raw + skip, part);
    out += part;
    from += part;
    count -= part;
  }
}

// Must come before loadTable, which reads through `image`. dataBase is the absolute sector that
// the entries' sectors count from.
void bindTable(FileTable* table, StagedImage* image, std::uint32_t dataBase) {
  table->image = image;
  table->dataBase = dataBase;
}

void loadTable(FileTable* table, std::uint32_t absoluteSector) {
  // This happens even when the same table is loaded again, so changes must be stored before any
  // reload.
  if (table->held) dropUnstored(table);
  table->sector = absoluteSector;
  CachedTable* cached = cachedTableAt(*table->image, absoluteSector);
  if (!cached) cached = readTable(table, absoluteSector);
  table->held = cached;
  table->count = static_cast<std::uint32_t>(cached->entries.size());
  // Borrowed from the cached table's vector, so it holds only while that vector is not resized.
  table->entries = cached->entries.data();
}

void storeTable(FileTable* table) {
  if (!seekVerified(table->image, tableOffset(table->sector) + 4)) stopOnWriteFailure();
  // Forgetting the old values is what makes the changes lasting: a later load has nothing left to
  // put back.
  table->unstored.clear();
  // The entries only: the count word is never written.
  if (table->count > 0)
    stageSource(table->image, &table->held->source, 4, std::uint64_t{FILE_ENTRY_SIZE} * table->count);
}

// Gives the first entry with the id, or table.count when there is none. After releaseTable the
// count is 0, so the test against count still reads as not found.
std::uint32_t findEntry(const FileTable& table, std::uint32_t id) {
  if (!table.held) return table.count;
  if (table.held->idsChanged) indexIds(table.held);
  auto it = table.held->firstById.find(id);
  return it == table.held->firstById.end() ? table.count : it->second;
}

// An archiveId of 0 keeps the table now loaded. Otherwise the archive is looked up in that table,
// which its own table then replaces, so the root table must be loaded again before another archive
// is sought.
FileLookup findFileTable(FileTable* table, std::uint32_t archiveId, std::uint64_t* tableBeingRead) {
  FileLookup lookup;
  if (archiveId == 0) return lookup;
  std::uint32_t archive = findEntry(*table, archiveId);
  if (archive == table->count) return {FileFound::missingArchive};
  lookup.tableSector = std::uint64_t{table->entries[archive].sector} + table->dataBase;
  // Given out before the load, so that the caller knows which table was being read if loadTable
  // throws.
  if (tableBeingRead) *tableBeingRead = lookup.tableSector;
  // The sum of two 32-bit sectors can pass 32 bits: with a base of 671693, any entry sector above
  // 4294295602 does.
  if (lookup.tableSector > UINT32_MAX) {
    lookup.found = FileFound::tableOutOfReach;
    return lookup;
  }
  loadTable(table, static_cast<std::uint32_t>(lookup.tableSector));
  return lookup;
}

FileLookup findFileEntry(FileTable* table, std::uint32_t archiveId, std::uint32_t fileId,
                         std::uint64_t* tableBeingRead) {
  FileLookup lookup = findFileTable(table, archiveId, tableBeingRead);
  if (lookup.found != FileFound::file) return lookup;
  lookup.index = findEntry(*table, fileId);
  if (lookup.index == table->count) lookup.found = FileFound::missingFile;
  return lookup;
}

// Start from findEntry and go on until table.count comes back. `index` must be below the count,
// and a table must be loaded.
std::uint32_t nextEntryWithId(const FileTable& table, std::uint32_t index) {
  if (table.held->idsChanged) indexIds(table.held);
  return table.held->nextWithId[index];
}

void setEntry(FileTable* table, std::uint32_t index, const FileEntry& entry) {
  bool known = false;
  for (const auto& change : table->unstored) known = known || change.first == index;
  // Only the first old value is kept: a sector changed from 5 to 8 and then to 9 goes back to 5.
  if (!known) table->unstored.emplace_back(index, table->entries[index]);
  changeEntry(table->held, index, entry);
}

bool entryRunIsShared(const FileTable& table, std::uint32_t index) {
  const FileEntry& entry = table.entries[index];
  std::uint64_t first = entry.sector;
  std::uint64_t end = first + entrySectors(entry);
  // The table's sectors are absolute: the count word and every entry, up to its last sector.
  std::uint64_t tableFirst = table.sector;
  // Rounded up to whole sectors: 300 entries of 16 bytes and the count word make 4804 bytes, thus
  // 3 sectors.
  std::uint64_t tableEnd =
      tableFirst + (4 + std::uint64_t{table.count} * FILE_ENTRY_SIZE + SECTOR_SIZE - 1) / SECTOR_SIZE;
  if (tableFirst < end + table.dataBase && first + table.dataBase < tableEnd) return true;
  // The entry itself covers its run once: a count of two or more anywhere in it is another entry.
  const auto& coverage = table.held->coverage;
  // The piece that covers `first` may begin before it, so the walk starts at the last key not
  // above it.
  for (auto it = std::prev(coverage.upper_bound(first)); it != coverage.end() && it->first < end; ++it)
    if (it->second >= 2) return true;
  return false;
}

void replaceFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
                 std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  const FileEntry& entry = table->entries[index];
  // The old run is cleared before the new data are staged: moving from sectors 10..13 to 12..15
  // the other way round would wipe the new sectors 12 and 13. The whole run is cleared, other
  // entries' data in it included, so ask entryRunIsShared beforehand.
  if (entry.sector != newSector)
    clearSectors(table->image, std::uint64_t{entry.sector} + table->dataBase, entrySectors(entry) * SECTOR_SIZE);
  writeFile(table, index, data, length, newSector, sizeValue, setFlag);
}

// Unlike replaceFile, this does not clear the old run, so entries that share its sectors keep
// their data there.
void placeFile(FileTable* table, std::uint32_t index, const unsigned char* data, std::uint32_t length,
               std::uint32_t newSector, std::uint32_t sizeValue, bool setFlag) {
  writeFile(table, index, data, length, newSector, sizeValue, setFlag);
}

void releaseTable(FileTable* table) {
  // Must run while `held` is still set, as the old values go back into the cached table. That
  // table is not freed here, only let go.
  if (table->held) dropUnstored(table);
  table->held = nullptr;
  table->entries = nullptr;
  table->count = 0;
}

namespace {

struct RunReader {
  StagedImage* image;
  std::uint64_t start;
};

// Turns the digest's offsets, counted from the file's first byte, into image offsets.
bool readRun(void* context, std::uint64_t from, unsigned char* out, std::size_t count) {
  auto* run = static_cast<RunReader*>(context);
  return readStaged(run->image, run->start + from, out, count);
}

}  // namespace

// Reads through the staged image, so changes staged but not yet committed count. The table gives
// only the image and the base sector; `entry` need not be one of its own.
bool entryDigest(const FileTable& table, const FileEntry& entry, std::uint8_t algorithm, FileDigest* digest) {
  RunReader run{table.image, dataOffset(std::uint64_t{entry.sector} + table.dataBase)};
  return runFileDigest(algorithm, {entry.size, entry.blocks, entry.aux}, readRun, &run, digest);
}
