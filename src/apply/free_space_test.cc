// Tests of free space: first fit among the freed regions (also through its index, against a walk),
// setting up the pool, the room check that keeps the pool's last sector, and placing a moved file
// into a region or the pool.
#include "apply/free_space.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint32_t ARCHIVE_TABLE = 10 + TEST_DATA_BASE;  // the table of an archive at relative sector 10
constexpr std::uint32_t POOL_SECTOR = 2000;

// A sparse image whose runs hold patterns seeded by their ids, staged and bound to a FileTable
// that holds the root table. What was staged is committed before the test reads the image.
struct Disc {
  TempDir dir;
  std::string path = dir.path("image.iso");
  StagedFile staged;
  FileTable table;
  ~Disc() { releaseTable(&table); }
};

void openDisc(Disc* disc, const std::vector<TestEntry>& root, const std::vector<TestEntry>& archive = {}) {
  createSparseImage(disc->path);
  fillSeededRuns(disc->path, root);
  fillSeededRuns(disc->path, archive);
  writeTestTable(disc->path, TEST_ROOT_SECTOR, root);
  if (!archive.empty()) writeTestTable(disc->path, ARCHIVE_TABLE, archive);
  openStaged(&disc->staged, disc->path);
  bindTable(&disc->table, &disc->staged.image, DATA_BASE_SECTOR);
  loadTable(&disc->table, ROOT_TABLE_SECTOR);
}

std::vector<TestEntry> tableOnDisc(Disc* disc, std::uint32_t sector) {
  commitStaged(&disc->staged);
  return readTestTable(disc->path, sector);
}

struct Region {
  std::uint32_t first;
  std::int32_t count;
  bool operator==(const Region&) const = default;
};

std::vector<Region> regionsOf(const FreeRegionList& list) {
  std::vector<Region> regions;
  for (FreeRegion* r = list.head; r && r->next; r = r->next) regions.push_back({r->firstSector, r->sectorCount});
  return regions;
}

FreeRegionList listOf(const std::vector<Region>& regions) {
  FreeRegionList list;
  initFreeRegionList(&list);
  for (const Region& r : regions) addFreeRegion(&list, r.first, r.count);
  return list;
}

TEST(FreeRegions, RegionsStandInTheOrderAddedBeforeOneEmptySentinel) {
  FreeRegionList list = listOf({{900, 5}, {700, 3}, {900, 0}});
  int records = 0;
  FreeRegion* last = nullptr;
  for (FreeRegion* r = list.head; r; r = r->next, ++records) last = r;
  EXPECT_EQ(records, 4);
  EXPECT_EQ(last->next, nullptr);
  EXPECT_EQ(regionsOf(list), (std::vector<Region>{{900, 5}, {700, 3}, {900, 0}}));
  releaseFreeRegionList(&list);
}

TEST(FreeRegions, TheFirstRegionThatHoldsTheFileTakesIt) {
  struct Case {
    std::vector<Region> regions;
    std::int32_t sectors;
    int taker;  // index in the list, -1 for none
  } cases[] = {
      {{{900, 5}, {700, 3}}, 3, 0},  // first fit, not the closer fit behind it
      {{{900, 2}, {700, 3}}, 3, 1},  // K - 1 sectors do not hold K; the search goes on
      {{{900, 3}}, 3, 0},            // exactly K
      {{{900, 2}}, 3, -1},
      {{{900, 0}, {5, 1}}, 1, 1},  // a region used up never takes a file again
      {{}, 1, -1},
  };
  for (const Case& c : cases) {
    FreeRegionList list = listOf(c.regions);
    FreeRegion* taker = firstFittingRegion(list, c.sectors);
    int index = -1;
    int k = 0;
    for (FreeRegion* r = list.head; r && r->next; r = r->next, ++k)
      if (r == taker) index = k;
    EXPECT_EQ(index, c.taker) << c.regions.size() << " regions, " << c.sectors << " sectors";
    releaseFreeRegionList(&list);
  }
}

// First fit as its rule says it: a walk over the list in the order the regions were added.
FreeRegion* firstFitByWalk(const FreeRegionList& list, std::int32_t sectors) {
  for (FreeRegion* r = list.head; r && r->next; r = r->next)
    if (r->sectorCount >= sectors) return r;
  return nullptr;
}

TEST(FreeRegions, TheIndexFindsWhatAWalkOverTheListFindsAfterEveryChange) {
  // Thousands of regions (the index widens several times), small ones and used-up ones among them,
  // each taken from as a run takes from them; every answer is compared with the walk's.
  std::uint64_t random = 0x2545F4914F6CDD1Dull;
  auto below = [&](std::uint32_t bound) {
    random ^= random << 13, random ^= random >> 7, random ^= random << 17;  // xorshift64
    return static_cast<std::uint32_t>(random % bound);
  };
  FreeRegionList list = listOf({});
  for (int step = 0; step < 6000; ++step) {
    if (below(3) == 0) addFreeRegion(&list, below(100000), static_cast<std::int32_t>(below(3) ? below(4) : below(60)));
    auto sectors = static_cast<std::int32_t>(below(64));
    FreeRegion* found = firstFittingRegion(list, sectors);
    ASSERT_EQ(found, firstFitByWalk(list, sectors)) << "step " << step << ", " << sectors << " sectors";
    if (found && sectors > 0) {
      std::uint32_t first = found->firstSector;
      std::int32_t count = found->sectorCount;
      takeFromRegion(&list, found, static_cast<std::uint32_t>(sectors));
      EXPECT_EQ(found->firstSector, first + static_cast<std::uint32_t>(sectors));
      EXPECT_EQ(found->sectorCount, count - sectors);
    }
  }
  EXPECT_GT(regionsOf(list).size(), 1000u);
  releaseFreeRegionList(&list);
}

TEST(FreeSpacePlacement, WorkedExampleFileOf6000BytesGoesToTheFirstRegionOf5) {
  Disc disc;
  TestEntry file{0x21, 0x99, 0, 50, 1};
  TestEntry pool{TEST_POOL_ID, 0, 9, POOL_SECTOR, 7};
  openDisc(&disc, {file, pool});
  FreeRegionList list = listOf({{900, 5}, {700, 3}});
  std::uint32_t poolIndex = preparePool(&disc.table);

  Placement room = findRoom(&disc.table, list, poolIndex, 3, ROOT_TABLE_SECTOR);
  ASSERT_EQ(room.region, list.head);
  EXPECT_FALSE(room.pool);
  std::vector<unsigned char> data = patternBytes(6000, 0xC1);
  placeMovedFile(&disc.table, &list, poolIndex, {0, data.data(), 6000, 0xABCD, 0, ROOT_TABLE_SECTOR, room, false});

  EXPECT_EQ(disc.table.sector, ROOT_TABLE_SECTOR);
  std::vector<TestEntry> root = tableOnDisc(&disc, TEST_ROOT_SECTOR);
  EXPECT_EQ(root[0], (TestEntry{0x21, 0x99, 2, 900, 0xABCD}));
  EXPECT_EQ(root[1], (TestEntry{TEST_POOL_ID, 0, 9, POOL_SECTOR, 7}));
  EXPECT_TRUE(holdsFile(disc.path, 900, data));
  EXPECT_TRUE(allZero(readRelativeSectors(disc.path, 50, 1)));  // the old run, cleared again on the way
  // The region at 700 is left whole; the old run is offered at the tail.
  EXPECT_EQ(regionsOf(list), (std::vector<Region>{{903, 2}, {700, 3}, {50, 1}}));
  releaseFreeRegionList(&list);
}

TEST(FreeSpacePlacement, ASharedOldRunIsNeitherClearedNorOffered) {
  Disc disc;
  TestEntry file{0x21, 0, 0, 50, 1};
  TestEntry other{0x22, 0, 1, 50, 2};
  openDisc(&disc, {file, other});
  FreeRegionList list = listOf({{900, 3}});
  Placement room = findRoom(&disc.table, list, NO_POOL, 3, ROOT_TABLE_SECTOR);
  ASSERT_EQ(room.region, list.head);
  std::vector<unsigned char> data = patternBytes(4096, 0xC2);
  placeMovedFile(&disc.table, &list, NO_POOL, {0, data.data(), 4096, 9, 1, ROOT_TABLE_SECTOR, room, true});

  EXPECT_EQ(tableOnDisc(&disc, TEST_ROOT_SECTOR)[0], (TestEntry{0x21, 0, ENTRY_FLAG | 2, 900, 9}));
  EXPECT_TRUE(holdsFile(disc.path, 900, data));
  EXPECT_TRUE(readsOwnBytes(disc.path, other));
  EXPECT_EQ(regionsOf(list), (std::vector<Region>{{903, 0}}));
  releaseFreeRegionList(&list);
}

TEST(PoolSetUp, ClearsTheRunOfTheFirstPoolEntryOnly) {
  Disc disc;
  TestEntry before{0x21, 0, 0, POOL_SECTOR - 1, 1};
  TestEntry pool{TEST_POOL_ID, 0, ENTRY_FLAG | 2, POOL_SECTOR, 0};  // three sectors; the flag must not widen it
  TestEntry after{0x22, 0, 0, POOL_SECTOR + 3, 2};
  TestEntry secondPool{TEST_POOL_ID, 0, 1, POOL_SECTOR + 10, 0};
  openDisc(&disc, {before, pool, after, secondPool});
  EXPECT_EQ(preparePool(&disc.table), 1u);
  commitStaged(&disc.staged);
  EXPECT_TRUE(allZero(readRelativeSectors(disc.path, POOL_SECTOR, 3)));
  EXPECT_TRUE(readsOwnBytes(disc.path, before));
  EXPECT_TRUE(readsOwnBytes(disc.path, after));
  EXPECT_TRUE(readsOwnBytes(disc.path, secondPool));
}

TEST(PoolSetUp, WithoutAPoolEntryThereIsNoPoolAndNothingIsCleared) {
  std::vector<TestEntry> tables[] = {{{0x21, 0, 3, 100, 1}, {TEST_POOL_ID + 1, 0, 9, POOL_SECTOR, 0}}, {}};
  for (const std::vector<TestEntry>& root : tables) {
    Disc disc;
    openDisc(&disc, root);
    EXPECT_EQ(preparePool(&disc.table), NO_POOL);
    commitStaged(&disc.staged);
    for (const TestEntry& e : root) EXPECT_TRUE(readsOwnBytes(disc.path, e));
  }
}

TEST(PoolRoom, ThePoolTakesAFileOnlyWhenItKeepsOneSector) {
  struct Case {
    std::uint16_t poolBlocks;
    std::uint32_t sectors;
    bool fits;
  } cases[] = {
      {9, 5, true},
      {9, 9, true},
      {9, 10, false},
      {9, 11, false},
      {0, 1, false},  // a pool down to its last sector takes nothing
      {ENTRY_FLAG | 9, 9, true},
      {ENTRY_FLAG | 9, 10, false},  // a flag bit is no count
  };
  for (const Case& c : cases) {
    Disc disc;
    std::vector<TestEntry> root = {{0xA1, 0, 7, 10, 0}, {TEST_POOL_ID, 0, c.poolBlocks, POOL_SECTOR, 5}};
    std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 1}};
    openDisc(&disc, root, archive);
    FreeRegionList list = listOf({{900, static_cast<std::int32_t>(c.sectors) - 1}});
    loadTable(&disc.table, ARCHIVE_TABLE);
    Placement room = findRoom(&disc.table, list, 1, c.sectors, ARCHIVE_TABLE);
    EXPECT_EQ(room.pool, c.fits) << c.poolBlocks << " " << c.sectors;
    EXPECT_EQ(room.region, nullptr);
    // Asking changes nothing; the file's table is held again when the file is to go there.
    EXPECT_EQ(disc.table.sector, c.fits ? ARCHIVE_TABLE : ROOT_TABLE_SECTOR);
    EXPECT_EQ(tableOnDisc(&disc, TEST_ROOT_SECTOR), root);
    EXPECT_EQ(tableOnDisc(&disc, ARCHIVE_TABLE), archive);
    EXPECT_TRUE(readsOwnBytes(disc.path, root[1]));
    EXPECT_EQ(regionsOf(list), (std::vector<Region>{{900, static_cast<std::int32_t>(c.sectors) - 1}}));
    releaseFreeRegionList(&list);
  }
  Disc disc;
  openDisc(&disc, {{0xA1, 0, 7, 10, 0}}, {{0x31, 0, 0, 30, 1}});
  loadTable(&disc.table, ARCHIVE_TABLE);
  FreeRegionList empty = listOf({});
  Placement none = findRoom(&disc.table, empty, NO_POOL, 1, ARCHIVE_TABLE);
  EXPECT_FALSE(none.pool);
  EXPECT_EQ(none.region, nullptr);
  releaseFreeRegionList(&empty);
}

TEST(PoolPlacement, AFileTakesTheFrontOfThePoolAndThePoolEntryShrinks) {
  struct Case {
    bool inArchive;
    std::uint16_t poolBlocks;
    std::uint32_t length, flag;
    std::uint16_t fileBlocks, poolBlocksAfter;
  } cases[] = {
      {true, 9, 8192, 0, 4, 4},  // ten sectors, five taken
      {false, 9, 8192, 2, ENTRY_FLAG | 4, 4},
      {true, ENTRY_FLAG | 9, 8192, 1, ENTRY_FLAG | 4, ENTRY_FLAG | 4},  // the pool's flag bit stays
      {false, 9, 18431, 0, 8, 0},                                       // all but the last sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Disc disc;
    std::vector<TestEntry> root = {
        {0xA1, 0, 7, 10, 0}, {0x21, 3, 0, 50, 1}, {TEST_POOL_ID, 0, c.poolBlocks, POOL_SECTOR, 5}};
    std::vector<TestEntry> archive = {{0x30, 0, 0, 20, 1}, {0x31, 4, ENTRY_FLAG, 30, 2}};
    openDisc(&disc, root, archive);
    FreeRegionList list = listOf({{900, 2}});
    std::uint32_t poolIndex = preparePool(&disc.table);
    std::uint32_t tableSector = c.inArchive ? ARCHIVE_TABLE : ROOT_TABLE_SECTOR;
    std::uint32_t entryIndex = 1;
    if (c.inArchive) loadTable(&disc.table, ARCHIVE_TABLE);
    std::uint32_t sectors = c.length / 2048 + 1;
    Placement room = findRoom(&disc.table, list, poolIndex, sectors, tableSector);
    ASSERT_TRUE(room.pool);
    std::vector<unsigned char> data = patternBytes(c.length, 0xC3);
    placeMovedFile(&disc.table, &list, poolIndex,
                   {entryIndex, data.data(), c.length, 0xE5, c.flag, tableSector, room, false});

    EXPECT_EQ(disc.table.sector, ROOT_TABLE_SECTOR);
    EXPECT_EQ(disc.table.entries[poolIndex].sector, POOL_SECTOR + sectors);
    std::vector<TestEntry>& fileTable = c.inArchive ? archive : root;
    TestEntry oldFile = fileTable[1];
    fileTable[1] = {oldFile.id, oldFile.aux, c.fileBlocks, POOL_SECTOR, 0xE5};
    root[2] = {TEST_POOL_ID, 0, c.poolBlocksAfter, POOL_SECTOR + sectors, 0};
    EXPECT_EQ(tableOnDisc(&disc, TEST_ROOT_SECTOR), root);
    EXPECT_EQ(tableOnDisc(&disc, ARCHIVE_TABLE), archive);
    EXPECT_TRUE(holdsFile(disc.path, POOL_SECTOR, data));
    EXPECT_TRUE(allZero(readRelativeSectors(disc.path, POOL_SECTOR + sectors, 1)));
    EXPECT_EQ(regionsOf(list), (std::vector<Region>{{900, 2}, {oldFile.sector, 1}}));
    releaseFreeRegionList(&list);
  }
}

}  // namespace
