// Tests of the file table against images laid out by the test fixture: where tables are read and
// written once the run is committed, which bytes a rewrite touches, and the stops on tables and
// writes that fail.
#include "image/file_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

// Drives loads, look-ups, rewrites and stops of the file table against temporary image files. A
// typical test lays raw table bytes and patterns down with the fixture helpers, opens the table
// through a staged image, changes it, commits, and compares the file with an expectation worked
// out on its own. Changes are only staged until commitStagedImage runs, so the order change,
// store, commit, read back matters: a look at the file before the commit would still show the old
// bytes. Bodies that stop the run go through outputOfRun, which hands back what they printed.
constexpr std::uint64_t FOUR_GIB = 1ull << 32;
constexpr std::uint64_t LARGE_IMAGE_BYTES = FOUR_GIB + 1024 * 1024;  // sparse
// 1840 * 2048, the first byte of the root table's count word; its entries start 4 bytes on, at
// 3768324. It is written out as a number so that the test does not repeat the arithmetic it
// checks.
constexpr std::uint64_t ROOT_COUNT_BYTE = 3768320;

// A staged image over the file and the table loaded from it. The image lives as long as the test
// process, as a run's does.
FileTable openTable(const std::string& path, std::uint32_t sector, const char* mode = "r+b") {
  FileTable table;
  // Binding comes first because the load reads through the bound image. The table can be returned
  // by value: its entries pointer leads into a table kept by the staged image, not into this
  // local.
  bindTable(&table, keptStagedImage(path, mode), DATA_BASE_SECTOR);
  loadTable(&table, sector);
  return table;
}

void setId(FileTable* table, std::uint32_t index, std::uint32_t id) {
  // The held entries are const, so a change is made on a copy and handed to setEntry, which also
  // lets the table learn that its id index is out of date.
  FileEntry entry = table->entries[index];
  entry.id = id;
  setEntry(table, index, entry);
}

// Copies the held table field by field into the fixture's entry type, so that one comparison
// covers the whole table. It shows the table in memory, changes not yet stored included;
// storedEntries shows what reached the file.
std::vector<TestEntry> heldEntries(const FileTable& table) {
  std::vector<TestEntry> entries;
  for (std::uint32_t k = 0; k < table.count; ++k) {
    const FileEntry& e = table.entries[k];
    entries.push_back({e.id, e.aux, e.blocks, e.sector, e.size});
  }
  return entries;
}

// The on-disc table once the run is committed.
std::vector<TestEntry> storedEntries(FileTable* table, const std::string& path) {
  // Entries are staged by storeTable, so the file has them only after this commit. The table is
  // then read by the fixture's own reader and not through loadTable, which would answer from the
  // staged image.
  commitStagedImage(table->image, CommitOptions{});
  return readTestTable(path, table->sector);
}

// Entries that differ from each other in id, aux and sector, so that a mix-up of indices shows.
// Entry 5 has id 0x1005, aux 5, blocks 2, sector 50 and size 385. Runs take at most 3 sectors and
// start 10 apart, so none overlap.
std::vector<TestEntry> numberedEntries(std::uint32_t count) {
  std::vector<TestEntry> entries;
  for (std::uint32_t k = 0; k < count; ++k)
    entries.push_back({0x1000 + k, static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(k % 3), 10 * k, 77 * k});
  return entries;
}

TEST(FileTableLoad, RootEntriesAreSixteenLittleEndianBytesFromByte3768324) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  std::vector<unsigned char> raw = {2, 0, 0, 0};
  for (unsigned char b = 1; b <= 32; ++b) raw.push_back(b);
  writeBytesAt(path, ROOT_COUNT_BYTE, raw);

  FileTable table = openTable(path, ROOT_TABLE_SECTOR);
  EXPECT_EQ(table.sector, ROOT_TABLE_SECTOR);
  ASSERT_EQ(table.count, 2u);
  const FileEntry& first = table.entries[0];
  EXPECT_EQ(first.id, 0x04030201u);
  EXPECT_EQ(first.aux, 0x0605u);
  EXPECT_EQ(first.blocks, 0x0807u);
  EXPECT_EQ(first.sector, 0x0C0B0A09u);
  EXPECT_EQ(first.size, 0x100F0E0Du);
  EXPECT_EQ(table.entries[1].id, 0x14131211u);
  EXPECT_EQ(table.entries[1].size, 0x201F1E1Du);

  setEntry(&table, 1, {0xA3A2A1A0, 0xB1B0, 0xC1C0, 0xD3D2D1D0, 0xE3E2E1E0});
  storeTable(&table);
  commitStagedImage(table.image, CommitOptions{});
  std::vector<unsigned char> expected(raw.begin(), raw.begin() + 20);
  for (unsigned char b :
       {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3, 0xE0, 0xE1, 0xE2, 0xE3})
    expected.push_back(b);
  EXPECT_EQ(readBytesAt(path, ROOT_COUNT_BYTE, 36), expected);
  releaseTable(&table);
}

TEST(FileTableLoad, TablesAtAndAboveTheFourGiBLineAreReadAndWrittenWhereTheyLie) {
  // 200 entries take 3200 bytes, so the table at 2^21 - 1 runs on past byte 2^32.
  for (std::uint32_t sector : {(1u << 21) - 1, 1u << 21, (1u << 21) + 5}) {
    SCOPED_TRACE(sector);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path, LARGE_IMAGE_BYTES);
    std::vector<TestEntry> entries = numberedEntries(200);
    writeTestTable(path, sector, entries);
    // A 32-bit position would meet this table instead.
    std::uint32_t wrapped = sector % (1u << 21);
    std::vector<TestEntry> decoy = {{0xDEC0, 1, 2, 3, 4}};
    if (wrapped != sector) writeTestTable(path, wrapped, decoy);
    // Checks the fixture before the code under test: the low byte of the count, 200, must lie one
    // sector below 2^32.
    if (sector == (1u << 21) - 1) {
      EXPECT_EQ(readBytesAt(path, FOUR_GIB - 2048, 1), std::vector<unsigned char>{200});
    }

    FileTable table = openTable(path, sector);
    EXPECT_EQ(heldEntries(table), entries);
    setId(&table, 0, 0xF0);
    // Entry 199 starts 4 + 16 * 199 = 3188 bytes into the table. For the table at 2^21 - 1 it
    // therefore lies past byte 2^32 while entry 0 lies before it, and the two changes test the
    // store on both sides of the line.
    FileEntry last = table.entries[199];
    last.size = 0xF199;
    setEntry(&table, 199, last);
    entries[0].id = 0xF0;
    entries[199].size = 0xF199;
    storeTable(&table);
    EXPECT_EQ(storedEntries(&table, path), entries);
    if (wrapped != sector) {
      EXPECT_EQ(readTestTable(path, wrapped), decoy);
    }
    releaseTable(&table);
  }
}

TEST(FileTableLoad, AChangeNotStoredIsDroppedByTheNextLoad) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  std::vector<TestEntry> root = numberedEntries(3);
  std::vector<TestEntry> archive = {{0xA1, 1, 0, 5, 9}, {0xA2, 2, 1, 6, 8}};
  writeTestTable(path, ROOT_TABLE_SECTOR, root);
  writeTestTable(path, DATA_BASE_SECTOR + 40, archive);

  FileTable table = openTable(path, ROOT_TABLE_SECTOR);
  setId(&table, 0, 0xBAD);  // never stored: the next load drops it
  EXPECT_EQ(findEntry(table, 0xBAD), 0u);
  loadTable(&table, DATA_BASE_SECTOR + 40);
  EXPECT_EQ(table.sector, DATA_BASE_SECTOR + 40);
  EXPECT_EQ(heldEntries(table), archive);
  loadTable(&table, ROOT_TABLE_SECTOR);
  EXPECT_EQ(heldEntries(table), root);
  // 3 is the count, meaning not found. The look-up of 0xBAD above had the index built with the
  // changed id, so the load has to undo the index along with the entry, and the old id must lead
  // to entry 0 again.
  EXPECT_EQ(findEntry(table, 0xBAD), 3u);
  EXPECT_EQ(findEntry(table, root[0].id), 0u);
  releaseTable(&table);
}

TEST(FileTableStore, WritesExactlyTheEntriesNeverTheCount) {
  const std::uint32_t sector = 5000;
  for (std::uint32_t count : {3u, 0u, 1u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path);
    std::vector<TestEntry> entries = numberedEntries(count);
    writeTestTable(path, sector, entries);
    // The first byte after the last entry: for three entries 52 bytes into the table, for none
    // right after the count word. The pattern laid there shows a store that runs too far.
    std::uint64_t behind = sector * TEST_SECTOR + 4 + 16 * count;
    writeBytesAt(path, behind, patternBytes(100, 6));

    FileTable table = openTable(path, sector);
    ASSERT_EQ(table.count, count);
    EXPECT_EQ(findEntry(table, 0x1000), 0u);  // the first entry's id, or 0 for an empty table
    EXPECT_EQ(findEntry(table, 0), count);
    EXPECT_EQ(findEntry(table, 0xFFFFFFFF), count);
    for (std::uint32_t k = 0; k < count; ++k) {
      FileEntry entry = table.entries[k];
      entry.sector = 0xABC00 + k;
      setEntry(&table, k, entry);
    }
    // A count word that differs from the one held shows whether storeTable writes it.
    const std::vector<unsigned char> mark = {0xEF, 0xBE, 0xAD, 0xDE};
    writeBytesAt(path, sector * TEST_SECTOR, mark);

    storeTable(&table);
    commitStagedImage(table.image, CommitOptions{});
    EXPECT_EQ(readBytesAt(path, sector * TEST_SECTOR, 4), mark);
    std::vector<unsigned char> stored = readBytesAt(path, sector * TEST_SECTOR + 4, 16 * count);
    for (std::uint32_t k = 0; k < count; ++k) {
      std::uint32_t value = 0xABC00 + k;
      // Bytes 8 to 11 of an entry are its sector, low byte first. Entry 1 gets 0xABC01, stored as
      // 01 BC 0A 00; the values fit in 24 bits, hence the constant last byte.
      EXPECT_EQ(std::vector<unsigned char>(stored.begin() + 16 * k + 8, stored.begin() + 16 * k + 12),
                (std::vector<unsigned char>{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                            static_cast<unsigned char>(value >> 16), 0}));
    }
    EXPECT_EQ(readBytesAt(path, behind, 100), patternBytes(100, 6));
    releaseTable(&table);
  }
}

TEST(FileTableFind, GivesTheFirstEntryWithTheIdOrTheCount) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  std::vector<TestEntry> entries = numberedEntries(12);
  entries[4].id = entries[9].id = 0x5EED;
  writeTestTable(path, ROOT_TABLE_SECTOR, entries);
  FileTable table = openTable(path, ROOT_TABLE_SECTOR);
  EXPECT_EQ(findEntry(table, 0x5EED), 4u);
  EXPECT_EQ(nextEntryWithId(table, 4), 9u);
  EXPECT_EQ(nextEntryWithId(table, 9), 12u);
  EXPECT_EQ(nextEntryWithId(table, 0), 12u);
  EXPECT_EQ(findEntry(table, 0x1000), 0u);
  EXPECT_EQ(findEntry(table, 0x100B), 11u);
  EXPECT_EQ(findEntry(table, 0x1004), 12u);  // its entry now carries the repeated id
  EXPECT_EQ(findEntry(table, 0), 12u);
  releaseTable(&table);
}

TEST(FileTableFind, AFileIsFoundThroughItsArchivesTableOrWhereTheSearchEnded) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  constexpr std::uint64_t ARCHIVE_TABLE = TEST_DATA_BASE + 10;
  constexpr std::uint64_t OUT_OF_REACH = std::uint64_t{0xFFFFFFFF} + TEST_DATA_BASE;
  // Ids repeat: the first entry with an id is the one found, in either table.
  writeTestTable(path, TEST_ROOT_SECTOR,
                 {{0x2000, 0, 0, 10, 0},
                  {0x100, 0, 0, 20, 0},
                  {0x100, 0, 0, 21, 0},
                  {0x3000, 0, 0, 0xFFFFFFFF, 0},
                  {0x2000, 0, 0, 30, 0}});
  writeTestTable(path, ARCHIVE_TABLE, {{0x2001, 0, 0, 40, 0}, {0x2002, 0, 0, 41, 0}, {0x2002, 0, 0, 42, 0}});
  struct Case {
    std::uint32_t archiveId, fileId;
    FileFound found;
    std::uint64_t tableSector;  // the table held afterwards, or the one out of reach
    std::uint32_t index;
    std::uint64_t noted;  // what the look-up noted as the table it reads (0: nothing)
  } cases[] = {
      {0, 0x100, FileFound::file, TEST_ROOT_SECTOR, 1, 0},
      {0, 0x999, FileFound::missingFile, TEST_ROOT_SECTOR, 5, 0},
      {0x2000, 0x2002, FileFound::file, ARCHIVE_TABLE, 1, ARCHIVE_TABLE},
      {0x2000, 0x999, FileFound::missingFile, ARCHIVE_TABLE, 3, ARCHIVE_TABLE},
      {0x4444, 0x2001, FileFound::missingArchive, TEST_ROOT_SECTOR, 0, 0},
      // Never read: a 32-bit sum would wrap round to a sector near the disc's start.
      {0x3000, 0x2001, FileFound::tableOutOfReach, OUT_OF_REACH, 0, OUT_OF_REACH},
  };
  FileTable table = openTable(path, TEST_ROOT_SECTOR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archiveId * 0x10000 + c.fileId);
    loadTable(&table, TEST_ROOT_SECTOR);
    std::uint64_t noted = 0;
    FileLookup lookup = findFileEntry(&table, c.archiveId, c.fileId, &noted);
    EXPECT_EQ(lookup.found, c.found);
    EXPECT_EQ(lookup.tableSector, c.tableSector);
    EXPECT_EQ(noted, c.noted);
    if (c.found == FileFound::file || c.found == FileFound::missingFile) {
      EXPECT_EQ(table.sector, c.tableSector);
      EXPECT_EQ(lookup.index, c.index);
    } else {
      EXPECT_EQ(table.sector, TEST_ROOT_SECTOR);
    }
  }
  // The archive's table alone, for a look at all of it.
  loadTable(&table, TEST_ROOT_SECTOR);
  EXPECT_EQ(findFileTable(&table, 0x2000).found, FileFound::file);
  EXPECT_EQ(table.sector, ARCHIVE_TABLE);
  EXPECT_EQ(table.count, 3u);
  releaseTable(&table);
}

// The table used by the rewrite tests: the entry rewritten sits between two that must not change.
constexpr std::uint32_t TARGET = 1;

// Entries 0 and 2 have runs at sectors 500 and 600 to 604, away from the runs the rewrite tests
// use, so a change in either of them is an error of the rewrite and not an effect of overlapping
// data.
std::vector<TestEntry> rewriteTable(std::uint32_t oldSector, std::uint16_t oldBlocks) {
  return {{0x10, 1, 0, 500, 1}, {0x11, 0xAAAA, oldBlocks, oldSector, 2}, {0x12, 3, 4, 600, 3}};
}

// A data length and flag request with the whole blocks word expected for them.
struct BlocksCase {
  std::uint32_t length;
  bool flag;
  std::uint16_t word;
};

TEST(FileTableRewrite, BlocksWordFollowsTheLengthAndTheFlagRequestOnly) {
  const BlocksCase cases[] = {
      {0, false, 0},
      {0, true, ENTRY_FLAG},
      {2047, false, 0},
      {2048, false, 1},
      {3000, false, 1},
      {4095, true, ENTRY_FLAG | 1},
      {4096, false, 2},
      {0x4000 * 2048 - 1, false, 0x3FFF},
      {0x4000 * 2048 - 1, true, ENTRY_FLAG | 0x3FFF},
  };
  for (const BlocksCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.length << " flag " << c.flag);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path);
    // The old word has the flag and six sectors: neither may survive the rewrite.
    std::vector<TestEntry> entries = rewriteTable(20, ENTRY_FLAG | 5);
    writeTestTable(path, ROOT_TABLE_SECTOR, entries);
    std::vector<unsigned char> data = patternBytes(c.length, 7);

    FileTable table = openTable(path, ROOT_TABLE_SECTOR);
    placeFile(&table, TARGET, data.data(), c.length, 1000, 0x51CE, c.flag);
    entries[TARGET] = {0x11, 0xAAAA, c.word, 1000, 0x51CE};
    EXPECT_EQ(heldEntries(table), entries);
    EXPECT_EQ(storedEntries(&table, path), entries);
    // The run holds the data, and the sparse image's zeros after them.
    std::vector<unsigned char> run = data;
    run.resize((c.length / 2048 + 1) * TEST_SECTOR, 0);
    EXPECT_EQ(readRelativeSectors(path, 1000, c.length / 2048 + 1), run);
    releaseTable(&table);
  }
}

enum class Rewrite { replace, place };

struct RunCase {
  const char* name;
  Rewrite op;
  std::uint32_t oldSector;
  std::uint16_t oldBlocks;
  std::uint32_t newSector;
  std::uint32_t length;
};

// Builds the expected bytes from the file as it was before the rewrite and compares the whole
// neighbourhood of both runs, so bytes that should have been left alone are checked along with the
// ones written.
TEST(FileTableRewrite, OldRunIsClearedOnlyWhenAReplacedFileMoves) {
  const RunCase cases[] = {
      {"replace in place keeps the rest of the old run", Rewrite::replace, 20, ENTRY_FLAG | 5, 20, 3000},
      {"replace in place with no data writes no byte", Rewrite::replace, 20, 5, 20, 0},
      {"replace elsewhere with no data clears the old run only", Rewrite::replace, 20, 5, 100, 0},
      {"replace elsewhere", Rewrite::replace, 30, 2, 100, 5000},
      {"replace into the middle of the old run", Rewrite::replace, 40, 5, 42, 4096},
      {"replace starting before the old run", Rewrite::replace, 50, 1, 49, 3000},
      {"place elsewhere", Rewrite::place, 30, 2, 100, 5000},
      {"place into the middle of the old run", Rewrite::place, 40, 5, 42, 4096},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path);
    std::vector<TestEntry> entries = rewriteTable(c.oldSector, c.oldBlocks);
    writeTestTable(path, ROOT_TABLE_SECTOR, entries);
    std::uint32_t oldSectors = (c.oldBlocks & BLOCKS_MASK) + 1u;
    std::uint32_t newSectors = c.length / 2048 + 1;
    // Every byte around both runs carries a pattern, the old run another one.
    std::uint32_t low = std::min(c.oldSector, c.newSector) - 1;
    std::uint32_t high = std::max(c.oldSector + oldSectors, c.newSector + newSectors) + 1;
    writeBytesAt(path, relativeByte(low), patternBytes((high - low) * TEST_SECTOR, 8));
    // Goes over part of the pattern just laid down, so it must come after it; the old run then
    // differs from its neighbours.
    fillRun(path, entries[TARGET], 9);
    std::vector<unsigned char> expected = readRelativeSectors(path, low, high - low);
    std::vector<unsigned char> data = patternBytes(c.length, 10);

    FileTable table = openTable(path, ROOT_TABLE_SECTOR);
    if (c.op == Rewrite::replace)
      replaceFile(&table, TARGET, data.data(), c.length, c.newSector, 0x51CE, false);
    else
      placeFile(&table, TARGET, data.data(), c.length, c.newSector, 0x51CE, false);
    commitStagedImage(table.image, CommitOptions{});

    // Zeros go in before the data, or an overlapping new run would lose them. With 4096 bytes
    // moved from 40 to 42, the data fill 42 and 43, and 40, 41, 44 and 45 end as zeros. A placed
    // file leaves those four sectors with their old pattern.
    if (c.op == Rewrite::replace && c.newSector != c.oldSector)
      std::fill_n(expected.begin() + (c.oldSector - low) * TEST_SECTOR, oldSectors * TEST_SECTOR, 0);
    std::copy(data.begin(), data.end(), expected.begin() + (c.newSector - low) * TEST_SECTOR);
    EXPECT_EQ(readRelativeSectors(path, low, high - low), expected);
    entries[TARGET] = {0x11, 0xAAAA, static_cast<std::uint16_t>(c.length / 2048), c.newSector, 0x51CE};
    EXPECT_EQ(storedEntries(&table, path), entries);
    // A load after the writes sees what was written.
    loadTable(&table, ROOT_TABLE_SECTOR);
    EXPECT_EQ(heldEntries(table), entries);
    releaseTable(&table);
  }
}

TEST(FileTableRewrite, DataReachPastFourGiB) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path, LARGE_IMAGE_BYTES);
  std::vector<TestEntry> entries = rewriteTable(20, 1);
  writeTestTable(path, ROOT_TABLE_SECTOR, entries);
  fillRun(path, entries[TARGET], 11);
  std::vector<unsigned char> data = patternBytes(5000, 12);
  // Entry sectors are relative to the data base, so subtracting it puts the data at absolute
  // sector 2^21, exactly byte 2^32.
  const std::uint32_t atFourGiB = (1u << 21) - DATA_BASE_SECTOR;

  FileTable table = openTable(path, ROOT_TABLE_SECTOR);
  replaceFile(&table, TARGET, data.data(), 5000, atFourGiB, 5000, true);
  commitStagedImage(table.image, CommitOptions{});
  EXPECT_EQ(readBytesAt(path, FOUR_GIB, 5000), data);
  EXPECT_TRUE(allZero(readRelativeSectors(path, 20, 2)));
  // Byte 0 is where the write would land if its offset were cut to 32 bits, so the start of the
  // image must still be zeros.
  EXPECT_TRUE(allZero(readBytesAt(path, 0, 5000)));
  entries[TARGET] = {0x11, 0xAAAA, ENTRY_FLAG | 2, atFourGiB, 5000};
  EXPECT_EQ(storedEntries(&table, path), entries);
  releaseTable(&table);
}

struct StopCase {
  const char* name;
  std::uint64_t imageBytes;
  std::uint32_t tableSector;
  std::vector<unsigned char> tableBytes;              // count word and entries, laid down at tableSector
  std::function<void(const std::string& path)> body;  // runs in the death test's child
  std::string printed;
};

std::vector<unsigned char> countWord(std::uint32_t count) {
  return {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
          static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
}

// The count word and the entries laid down are separate numbers, so a table can claim more than it
// has: tableOf(3, 2) claims 48 bytes of entries and brings 32. The entries are mere pattern bytes,
// as these cases do not look at their fields.
std::vector<unsigned char> tableOf(std::uint32_t count, std::uint32_t entriesPresent) {
  std::vector<unsigned char> bytes = countWord(count);
  std::vector<unsigned char> entries = patternBytes(16 * entriesPresent, 13);
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  return bytes;
}

TEST(FileTableStop, TablesThatCannotBeReadAndWritesThatFailStopTheRun) {
  const std::uint64_t rootByte = ROOT_COUNT_BYTE;
  const std::uint32_t lastSector = static_cast<std::uint32_t>(TEST_IMAGE_BYTES / TEST_SECTOR) - 1;
  auto load = [](std::uint32_t sector) { return [sector](const std::string& path) { openTable(path, sector); }; };
  auto onNullDevice = [](std::uint32_t sector) {
    return [sector](const std::string&) {
      FileTable table;
      bindTable(&table, keptStagedImage("/dev/null"), DATA_BASE_SECTOR);
      loadTable(&table, sector);
    };
  };
  const StopCase cases[] = {
      {"entries run past the end of the image", rootByte + 4 + 32, ROOT_TABLE_SECTOR, tableOf(3, 2),
       load(ROOT_TABLE_SECTOR), "Unable to read the file table at sector 1840\n"},
      {"count word cut by the end of the image",
       rootByte + 2,
       ROOT_TABLE_SECTOR,
       {1, 0},
       load(ROOT_TABLE_SECTOR),
       "Unable to read the file table at sector 1840\n"},
      {"count far beyond the image", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(0xFFFFFFFF, 3),
       load(ROOT_TABLE_SECTOR), "Unable to read the file table at sector 1840\n"},
      {"archive table in the last sector", TEST_IMAGE_BYTES, lastSector, tableOf(200, 100), load(lastSector),
       "Unable to read the file table at sector " + std::to_string(lastSector) + "\n"},
      {"root table on a device that stays at 0", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(1, 1),
       onNullDevice(ROOT_TABLE_SECTOR),
       "Unable to fseek in 00398000 offset. Current: 00000000\nUnable to read the file table at sector 1840\n"},
      {"table past 4 GiB on a device that stays at 0", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(1, 1),
       onNullDevice((1u << 21) + 1),
       "Unable to fseek in 00000800 offset. Current: 00000000\nUnable to read the file table at sector 2097153\n"},
      {"table write on a device that stays at 0", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(1, 1),
       [](const std::string&) {
         static CachedTable held;
         held.sector = ROOT_TABLE_SECTOR;
         held.entries = {{1, 2, 3, 4, 5}};
         FileTable table;
         bindTable(&table, keptStagedImage("/dev/null"), DATA_BASE_SECTOR);
         table.sector = ROOT_TABLE_SECTOR;
         table.held = &held;
         table.count = 1;
         table.entries = held.entries.data();
         storeTable(&table);
       },
       "Unable to fseek in 00398004 offset. Current: 00000000\nUnable to write the ISO\n"},
      {"table write on a read-only stream", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(2, 2),
       [](const std::string& path) {
         FileTable table = openTable(path, ROOT_TABLE_SECTOR, "rb");
         setId(&table, 0, 0xF00D);
         storeTable(&table);
         commitStagedImage(table.image, CommitOptions{});
       },
       "Unable to write the ISO\n"},
      {"file data on a read-only stream", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(2, 2),
       [](const std::string& path) {
         FileTable table = openTable(path, ROOT_TABLE_SECTOR, "rb");
         std::vector<unsigned char> data = patternBytes(3000, 14);
         placeFile(&table, 0, data.data(), 3000, 100, 3000, false);
         commitStagedImage(table.image, CommitOptions{});
       },
       "Unable to write the ISO\n"},
      {"table write refused by a file-size limit", TEST_IMAGE_BYTES, ROOT_TABLE_SECTOR, tableOf(2, 2),
       [](const std::string& path) {
         FileTable table = openTable(path, ROOT_TABLE_SECTOR);
         // Writes past 1 MiB now fail (the journal stays below it), while reading still works.
         signal(SIGXFSZ, SIG_IGN);
         rlimit limit = {1 << 20, 1 << 20};
         setrlimit(RLIMIT_FSIZE, &limit);
         setId(&table, 0, 0xF00D);
         storeTable(&table);
         commitStagedImage(table.image, CommitOptions{});
       },
       "Unable to write the ISO\n"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path, c.imageBytes);
    std::uint64_t tableByte = c.tableSector * TEST_SECTOR;
    writeBytesAt(path, tableByte, c.tableBytes);
    std::vector<unsigned char> before = readBytesAt(path, tableByte, 4096);
    EXPECT_EQ(outputOfRun([&] { c.body(path); }), c.printed + STOPPED);
    EXPECT_EQ(readBytesAt(path, tableByte, 4096), before);
    EXPECT_FALSE(std::filesystem::exists(path + JOURNAL_SUFFIX));
  }
}

}  // namespace
