// Tests of item application: each item's road (in place, region, pool, overflow, link, stop) on a
// sparse image, run in process up to its return or its stop, then read back from disc.
#include "apply/item_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apply/free_space.h"
#include "commit/commit.h"
#include "halt/halt.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "patch/patch_writer.h"
#include "support/apply_fixture.h"
#include "support/commit_crash.h"
#include "support/sparse_image.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint32_t ARCHIVE_ID = TEST_ARCHIVE_ID;
constexpr std::uint32_t ARCHIVE_TABLE = TEST_ARCHIVE_TABLE;
constexpr std::uint32_t POOL_SECTOR = 2000;
const std::string RETURNED = "<<returned>>";
const std::string OVERFLOW = "  OVERFLOW ERROR: File not written\n";

TestEntry poolEntry(std::uint16_t blocks) { return {TEST_POOL_ID, 0, blocks, POOL_SECTOR, 777}; }

PatchSource patchOf(std::vector<PatchItemSource> items) {
  PatchSource source;
  source.items = std::move(items);
  return source;
}

// The progress of every item of a run, with the text that follows item k where given.
std::string progressOf(int count, const std::vector<std::pair<int, std::string>>& after = {}) {
  std::string text;
  for (int k = 1; k <= count; ++k) {
    text += progress(k, count);
    for (const auto& [item, message] : after)
      if (item == k) text += message;
  }
  return text;
}

// Applies the laid-out patch bytes to the image in a child process and gives what it printed;
// RETURNED marks that applyItems came back.
std::string applyBytes(const std::vector<unsigned char>& bytes, const std::string& imagePath) {
  return outputOfRun([&] {
    PatchBuffer patch{const_cast<unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()), nullptr};
    std::FILE* image = std::fopen(imagePath.c_str(), "r+b");
    ASSERT_TRUE(image);
    applyItems(patch, image, imagePath.c_str());
    std::printf("%s", RETURNED.c_str());
  });
}

std::string applyPatch(const PatchSource& source, const std::string& imagePath) {
  return applyBytes(layOutPatch(source), imagePath);
}

TEST(ItemApplyInPlace, DataThatFitStayAndLeaveTheRestOfTheRunAsARegion) {
  struct Case {
    std::uint16_t oldBlocks;
    std::uint32_t length, flag;
    std::uint16_t blocks;
    std::uint32_t regionSectors;  // 0: no region is made
  } cases[] = {
      {3, 0, 1, ENTRY_FLAG, 3},      // zero length: one sector, flag 1 sets the flag
      {ENTRY_FLAG | 3, 0, 0, 0, 3},  // the old flag is dropped
      {4, 3000, 2, 1, 3},            // flag 2 leaves the flag clear in place
      {3, 2047, 1, ENTRY_FLAG, 3},   // the most that still takes one sector
      {2, 4096, 0, 2, 0},            // B = O: no region
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TempDir dir;
    TestEntry file{0x21, 0x44, c.oldBlocks, 100, 1};
    TestEntry probe{0x22, 0, 0, 300, 2};
    std::string image = layDisc(dir, {file, probe});
    // The probe needs as many sectors as the region should have; with no pool a region is its only room.
    std::uint32_t probeSectors = c.regionSectors ? c.regionSectors : 2;
    std::vector<unsigned char> data = patternBytes(c.length, 0xD1);
    std::vector<unsigned char> probeData = patternBytes((probeSectors - 1) * 2048, 0xD2);
    std::string output = applyPatch(patchOf({dataItem(0x21, data, c.flag), dataItem(0x22, probeData)}), image);

    std::uint32_t kept = c.length / 2048 + 1;
    std::vector<TestEntry> root = readTestTable(image, TEST_ROOT_SECTOR);
    EXPECT_EQ(root[0], (TestEntry{0x21, 0x44, c.blocks, 100, 0x5E000021}));
    EXPECT_TRUE(holdsFile(image, 100, data));
    if (c.regionSectors) {
      EXPECT_EQ(output, progressOf(2) + RETURNED);
      EXPECT_EQ(root[1], (TestEntry{0x22, 0, static_cast<std::uint16_t>(probeSectors - 1), 100 + kept, 0x5E000022}));
      EXPECT_TRUE(holdsFile(image, 100 + kept, probeData));
    } else {
      EXPECT_EQ(output, progressOf(2, {{2, OVERFLOW}}) + RETURNED);
      EXPECT_EQ(root[1], probe);
      EXPECT_TRUE(readsOwnBytes(image, probe));
    }
  }
}

TEST(ItemApplyMove, DataBeyondTheOldRunMoveAndAnyNonzeroFlagSetsTheFlag) {
  TempDir dir;
  // 2048 bytes fill one sector but take two, so even they leave a one-sector entry.
  std::vector<TestEntry> root = {
      {0x21, 1, 0, 100, 1}, {0x22, 2, ENTRY_FLAG, 110, 2}, {0x23, 3, 0, 120, 3}, poolEntry(9)};
  std::string image = layDisc(dir, root);
  std::vector<unsigned char> a = patternBytes(2048, 0xA0), b = patternBytes(2048, 0xB0), c = patternBytes(2049, 0xC0);
  std::string output = applyPatch(patchOf({dataItem(0x21, a, 0), dataItem(0x22, b, 1), dataItem(0x23, c, 2)}), image);

  EXPECT_EQ(output, progressOf(3) + RETURNED);
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR),
            (std::vector<TestEntry>{{0x21, 1, 1, POOL_SECTOR, 0x5E000021},
                                    {0x22, 2, ENTRY_FLAG | 1, POOL_SECTOR + 2, 0x5E000022},
                                    {0x23, 3, ENTRY_FLAG | 1, POOL_SECTOR + 4, 0x5E000023},
                                    {TEST_POOL_ID, 0, 3, POOL_SECTOR + 6, 0}}));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR, a));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR + 2, b));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR + 4, c));
  EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR + 6, 4)));  // what is left of the pool, cleared
  for (std::uint32_t old : {100u, 110u, 120u}) EXPECT_TRUE(allZero(readRelativeSectors(image, old, 1)));
}

TEST(ItemApplyMove, RegionsAreTakenFirstFitFromEitherTable) {
  TempDir dir;
  std::vector<TestEntry> root = {archiveEntry(),       {0x21, 0, 4, 900, 1}, {0x22, 0, 2, 700, 2}, {0x23, 0, 0, 120, 3},
                                 {0x24, 0, 0, 140, 4}, {0x25, 0, 0, 160, 5}, poolEntry(39)};
  std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 6}, {0x32, 0, 0, 32, 7}, {0x33, 0, 2, 40, 8}};
  std::string image = layDisc(dir, root, archive);
  std::vector<std::vector<unsigned char>> d;
  for (std::size_t length : {8192, 12288, 14336, 6000, 6000, 4096, 2048, 2048})
    d.push_back(patternBytes(length, static_cast<unsigned char>(0x40 + d.size())));
  std::string output = applyPatch(patchOf({
                                      dataItem(0x33, d[0], 0, ARCHIVE_ID),  // 5 sectors: pool 2000, frees 3 at 40
                                      dataItem(0x21, d[1]),                 // 7: pool 2005, frees 5 at 900
                                      dataItem(0x22, d[2]),                 // 8: pool 2012, frees 3 at 700
                                      dataItem(0x23, d[3]),                 // 3: exactly the 3 at 40
                                      dataItem(0x31, d[4], 0, ARCHIVE_ID),  // 3: 900 before the closer 700
                                      dataItem(0x32, d[5], 0, ARCHIVE_ID),  // 4096 bytes need 3: not 903, but 700
                                      dataItem(0x24, d[6]),                 // 2: the 2 left at 903
                                      dataItem(0x25, d[7]),                 // 2: only one-sector regions left: pool
                                  }),
                                  image);

  EXPECT_EQ(output, progressOf(8) + RETURNED);
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), (std::vector<TestEntry>{archiveEntry(),
                                                                            {0x21, 0, 6, 2005, 0x5E000021},
                                                                            {0x22, 0, 7, 2012, 0x5E000022},
                                                                            {0x23, 0, 2, 40, 0x5E000023},
                                                                            {0x24, 0, 1, 903, 0x5E000024},
                                                                            {0x25, 0, 1, 2020, 0x5E000025},
                                                                            {TEST_POOL_ID, 0, 17, 2022, 0}}));
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE),
            (std::vector<TestEntry>{
                {0x31, 0, 2, 900, 0x5E000031}, {0x32, 0, 2, 700, 0x5E000032}, {0x33, 0, 4, 2000, 0x5E000033}}));
  const std::uint32_t at[] = {2000, 2005, 2012, 40, 900, 700, 903, 2020};
  for (std::size_t k = 0; k < d.size(); ++k) EXPECT_TRUE(holdsFile(image, at[k], d[k])) << k;
  for (std::uint32_t old : {30u, 32u, 120u, 140u, 160u}) EXPECT_TRUE(allZero(readRelativeSectors(image, old, 1)));
}

TEST(ItemApplyOverflow, AFileThatFitsNowhereKeepsItsBytesAndItsEntry) {
  TempDir dir;
  std::vector<TestEntry> root = {archiveEntry(), {0x21, 5, ENTRY_FLAG | 2, 100, 1}, {0x22, 0, 0, 120, 2}, poolEntry(3)};
  std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 3}, {0x32, 6, 1, 40, 4}};
  std::string image = layDisc(dir, root, archive);
  std::vector<unsigned char> z = patternBytes(100, 0x55), f = patternBytes(4096, 0x66);
  std::string output = applyPatch(patchOf({
                                      dataItem(0x21, patternBytes(8192, 1)),                 // 5 sectors, pool has 4
                                      dataItem(0x31, f, 0, ARCHIVE_ID),                      // 3: the pool, not 100
                                      dataItem(0x32, patternBytes(4096, 2), 0, ARCHIVE_ID),  // 3: pool down to 1
                                      dataItem(0x22, z),                                     // the run goes on
                                  }),
                                  image);

  EXPECT_EQ(output, progressOf(4, {{1, OVERFLOW}, {3, OVERFLOW}}) + RETURNED);
  std::vector<TestEntry> rootAfter = readTestTable(image, TEST_ROOT_SECTOR);
  EXPECT_EQ(rootAfter[1], root[1]);
  EXPECT_TRUE(readsOwnBytes(image, root[1]));
  EXPECT_EQ(rootAfter[2], (TestEntry{0x22, 0, 0, 120, 0x5E000022}));
  EXPECT_EQ(rootAfter[3], (TestEntry{TEST_POOL_ID, 0, 0, POOL_SECTOR + 3, 0}));
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE),
            (std::vector<TestEntry>{{0x31, 0, 2, POOL_SECTOR, 0x5E000031}, archive[1]}));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR, f));
  EXPECT_TRUE(readsOwnBytes(image, archive[1]));
  EXPECT_TRUE(holdsFile(image, 120, z));
}

TEST(ItemApplyPool, ThePoolGivesAllButItsLastSector) {
  struct Case {
    std::uint16_t poolBlocks;
    std::uint32_t length;
    bool fits;
    std::uint16_t poolBlocksAfter;
  } cases[] = {
      {9, 8192, true, 4},  // ten sectors, five taken
      {9, 16384, true, 0},
      {9, 18432, false, 9},  // all ten: the pool would keep none
      {9, 20480, false, 9},
      {ENTRY_FLAG | 9, 8192, true, ENTRY_FLAG | 4},  // a flag bit neither counts nor widens the clear
      {ENTRY_FLAG | 9, 18432, false, ENTRY_FLAG | 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.poolBlocks << " " << c.length);
    TempDir dir;
    TestEntry file{0x21, 0, 0, 100, 1};
    TestEntry second{0x22, 0, 0, 120, 2};
    TestEntry behindPool{0x23, 0, 0, POOL_SECTOR + 10, 3};
    std::string image = layDisc(dir, {file, second, poolEntry(c.poolBlocks), behindPool});
    std::vector<unsigned char> data = patternBytes(c.length, 0x61), secondData = patternBytes(4096, 0x62);
    // The second file needs three sectors: it fits only when the pool has four left.
    std::string output = applyPatch(patchOf({dataItem(0x21, data), dataItem(0x22, secondData)}), image);

    std::uint32_t taken = c.fits ? c.length / 2048 + 1 : 0;
    std::uint32_t left = (c.poolBlocksAfter & BLOCKS_MASK) + 1u;
    bool secondFits = left > 3;
    std::vector<TestEntry> root = readTestTable(image, TEST_ROOT_SECTOR);
    EXPECT_EQ(root[0],
              (c.fits ? TestEntry{0x21, 0, static_cast<std::uint16_t>(taken - 1), POOL_SECTOR, 0x5E000021} : file));
    EXPECT_TRUE(c.fits ? holdsFile(image, POOL_SECTOR, data) : readsOwnBytes(image, file));
    std::uint32_t secondTaken = secondFits ? 3 : 0;
    EXPECT_EQ(root[2], (TestEntry{TEST_POOL_ID, 0, static_cast<std::uint16_t>(c.poolBlocksAfter - secondTaken),
                                  POOL_SECTOR + taken + secondTaken, c.fits || secondFits ? 0u : 777u}));
    EXPECT_EQ(root[1], (secondFits ? TestEntry{0x22, 0, 2, POOL_SECTOR + taken, 0x5E000022} : second));
    EXPECT_EQ(output, progressOf(2, {{1, c.fits ? "" : OVERFLOW}, {2, secondFits ? "" : OVERFLOW}}) + RETURNED);
    EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR + taken + secondTaken, left - secondTaken)));
    EXPECT_TRUE(readsOwnBytes(image, behindPool));
  }
}

TEST(ItemApplyPool, WithoutAPoolNothingIsClearedAndAGrowingFileOverflows) {
  TempDir dir;
  std::vector<TestEntry> root = {{0x21, 0, 1, 100, 1}, {0x22, 0, 2, 120, 2}, {TEST_POOL_ID + 1, 0, 9, POOL_SECTOR, 3}};
  std::string image = layDisc(dir, root);
  std::vector<unsigned char> small = patternBytes(10, 0x71);
  std::string output = applyPatch(patchOf({dataItem(0x21, patternBytes(4096, 0x70)), dataItem(0x22, small)}), image);

  EXPECT_EQ(output, progressOf(2, {{1, OVERFLOW}}) + RETURNED);
  std::vector<TestEntry> after = readTestTable(image, TEST_ROOT_SECTOR);
  EXPECT_EQ(after[0], root[0]);
  EXPECT_EQ(after[2], root[2]);
  EXPECT_TRUE(readsOwnBytes(image, root[0]));
  EXPECT_TRUE(readsOwnBytes(image, root[2]));
  EXPECT_TRUE(holdsFile(image, 120, small));
}

TEST(ItemApplyPool, APatchWithoutItemsStillClearsThePool) {
  for (std::int32_t count : {0, -1}) {
    TempDir dir;
    std::vector<TestEntry> root = {{0x21, 0, 1, 100, 1}, poolEntry(4)};
    std::string image = layDisc(dir, root);
    std::vector<unsigned char> bytes = layOutPatch(PatchSource{});
    std::uint32_t block = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | static_cast<std::uint32_t>(bytes[11]) << 24;
    for (int i = 0; i < 4; ++i)
      bytes[block + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(count) >> (8 * i));
    EXPECT_EQ(applyBytes(bytes, image), RETURNED) << count;
    EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR, 5)));
    EXPECT_TRUE(readsOwnBytes(image, root[0]));
    EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), root);
  }
}

TEST(ItemApplyLink, TheEntryTakesTheLastTargetsLocationAndKeepsItsId) {
  TempDir dir;
  std::vector<TestEntry> root = {
      archiveEntry(), {0x41, 1, 0, 100, 5}, {0x50, 2, ENTRY_FLAG | 2, 200, 6}, {0x50, 3, ENTRY_FLAG | 1, 210, 7}};
  std::vector<TestEntry> archive = {{0x31, 4, 0, 30, 8}, {0x32, 5, 3, 40, 9}};
  std::string image = layDisc(dir, root, archive);
  std::string output = applyPatch(patchOf({linkItem(0x41, 0x50), linkItem(0x31, 0x32, ARCHIVE_ID)}), image);

  EXPECT_EQ(output, progressOf(2) + RETURNED);
  root[1] = {0x41, 3, ENTRY_FLAG | 1, 210, 7};  // the item's flag is ignored
  archive[0] = {0x31, 5, 3, 40, 9};
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), root);
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE), archive);
  // A link moves no bytes: the old run and the targets' runs keep theirs.
  EXPECT_TRUE(readsOwnBytes(image, {0x41, 1, 0, 100, 5}));
  EXPECT_TRUE(readsOwnBytes(image, {0x31, 4, 0, 30, 8}));
  for (const TestEntry& e : {root[2], root[3], archive[1]}) EXPECT_TRUE(readsOwnBytes(image, e));
}

TEST(ItemApplyLink, ALinkOntoItselfOrIntoAnotherTableChangesNothing) {
  TempDir dir;
  std::vector<TestEntry> root = {archiveEntry(), {0x41, 1, ENTRY_FLAG | 1, 100, 5}, {0x42, 2, 0, 110, 6}};
  std::vector<TestEntry> archive = {{0x31, 4, 0, 30, 8}};
  std::string image = layDisc(dir, root, archive);
  std::string output =
      applyPatch(patchOf({linkItem(0x41, 0x41), linkItem(0x31, 0x42, ARCHIVE_ID), linkItem(0x42, 0x99)}), image);

  EXPECT_EQ(output, progressOf(3) + RETURNED);
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), root);
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE), archive);
}

TEST(ItemApplyShared, AfterALinkADataItemForEitherEntryLeavesTheOtherItsBytes) {
  for (std::uint32_t rewritten : {0x41u, 0x50u}) {
    SCOPED_TRACE(rewritten);
    TempDir dir;
    TestEntry linked{0x41, 0, 0, 100, 1};
    TestEntry target{0x50, 0, 2, 200, 2};
    TestEntry probe{0x60, 0, 0, 300, 3};
    std::string image = layDisc(dir, {linked, target, probe, poolEntry(19)});
    std::vector<unsigned char> small = patternBytes(100, 0x81), probeData = patternBytes(4096, 0x82);
    // The small data would fit the shared run in place; the probe would fit it as a region.
    std::string output =
        applyPatch(patchOf({linkItem(0x41, 0x50), dataItem(rewritten, small), dataItem(0x60, probeData)}), image);

    EXPECT_EQ(output, progressOf(3) + RETURNED);
    std::vector<TestEntry> root = readTestTable(image, TEST_ROOT_SECTOR);
    TestEntry keeper = rewritten == 0x41 ? TestEntry{0x50, 0, 2, 200, 2} : TestEntry{0x41, 0, 2, 200, 2};
    EXPECT_EQ(root[rewritten == 0x41 ? 1 : 0], keeper);
    EXPECT_EQ(root[rewritten == 0x41 ? 0 : 1], (TestEntry{rewritten, 0, 0, POOL_SECTOR, 0x5E000000 | rewritten}));
    EXPECT_TRUE(readsOwnBytes(image, target));
    EXPECT_TRUE(holdsFile(image, POOL_SECTOR, small));
    EXPECT_EQ(root[2], (TestEntry{0x60, 0, 2, POOL_SECTOR + 1, 0x5E000060}));
    EXPECT_TRUE(holdsFile(image, POOL_SECTOR + 1, probeData));
    EXPECT_TRUE(readsOwnBytes(image, linked));  // the link's old run is not freed either
  }
}

TEST(ItemApplyShared, RunsThatOverlapAsTheImageCameAreLeftAsTheyAre) {
  TempDir dir;
  TestEntry first{0x41, 0, 2, 100, 1};   // 100..102
  TestEntry second{0x42, 0, 1, 102, 2};  // 102..103: shares sector 102
  TestEntry third{0x43, 0, 0, 110, 3};
  std::string image = layDisc(dir, {first, second, third, poolEntry(1)});
  std::vector<unsigned char> firstBytes = readRelativeSectors(image, 100, 3);
  std::vector<unsigned char> small = patternBytes(100, 0x91), thirdData = patternBytes(2048, 0x92);
  // The first would fit in place but moves to the pool; then the second shares nothing and stays;
  // the third needs two sectors, which only the first's old run would have had.
  std::string output =
      applyPatch(patchOf({dataItem(0x41, small), dataItem(0x42, small), dataItem(0x43, thirdData)}), image);

  EXPECT_EQ(output, progressOf(3, {{3, OVERFLOW}}) + RETURNED);
  std::vector<TestEntry> after = readTestTable(image, TEST_ROOT_SECTOR);
  EXPECT_EQ(after[0], (TestEntry{0x41, 0, 0, POOL_SECTOR, 0x5E000041}));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR, small));
  EXPECT_EQ(readRelativeSectors(image, 100, 2),
            std::vector<unsigned char>(firstBytes.begin(), firstBytes.begin() + 4096));
  EXPECT_EQ(after[1], (TestEntry{0x42, 0, 0, 102, 0x5E000042}));
  EXPECT_TRUE(holdsFile(image, 102, small));
  EXPECT_EQ(after[2], third);
  EXPECT_TRUE(readsOwnBytes(image, third));
  EXPECT_EQ(after[3], (TestEntry{TEST_POOL_ID, 0, 0, POOL_SECTOR + 1, 0}));
}

TEST(ItemApplyShared, AnArchiveFileOverItsOwnTableLeavesTheTableWhole) {
  struct Case {
    std::uint32_t length;
    std::uint16_t blocks;
  } cases[] = {{100, 0}, {4096, 2}};  // would fit in place; would not
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TempDir dir;
    std::vector<TestEntry> root = {archiveEntry(), poolEntry(9)};
    // The archive lists its first sector, where its table lies, as a file of its own.
    std::vector<TestEntry> archive = {{0x30, 0, 0, 10, 1}, {0x31, 0, 0, 30, 2}};
    std::string image = layDisc(dir, root, archive);
    std::vector<unsigned char> tableSector = readRelativeSectors(image, 10, 1);
    std::vector<unsigned char> data = patternBytes(c.length, 0xE1);
    std::string output =
        applyPatch(patchOf({dataItem(0x30, data, 0, ARCHIVE_ID), dataItem(0x31, {5}, 0, ARCHIVE_ID)}), image);

    EXPECT_EQ(output, progressOf(2) + RETURNED);
    archive[0] = {0x30, 0, c.blocks, POOL_SECTOR, 0x5E000030};
    archive[1] = {0x31, 0, 0, 30, 0x5E000031};
    EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE), archive);
    EXPECT_TRUE(holdsFile(image, POOL_SECTOR, data));
    EXPECT_TRUE(holdsFile(image, 30, {5}));
    // Only the table's entries changed in its sector; its count word and the rest stand.
    std::vector<unsigned char> now = readRelativeSectors(image, 10, 1);
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 4, tableSector.begin()));
    EXPECT_TRUE(std::equal(now.begin() + 36, now.end(), tableSector.begin() + 36));
  }
}

TEST(ItemApplyShared, ASharedFileWithNoRoomIsLeftWhole) {
  TempDir dir;
  TestEntry linked{0x41, 0, 0, 100, 1};
  TestEntry target{0x50, 0, 2, 200, 2};
  std::string image = layDisc(dir, {linked, target, poolEntry(0)});
  std::string output = applyPatch(patchOf({linkItem(0x41, 0x50), dataItem(0x50, patternBytes(10, 1))}), image);

  EXPECT_EQ(output, progressOf(2, {{2, OVERFLOW}}) + RETURNED);
  std::vector<TestEntry> root = readTestTable(image, TEST_ROOT_SECTOR);
  EXPECT_EQ(root[0], (TestEntry{0x41, 0, 2, 200, 2}));
  EXPECT_EQ(root[1], target);
  EXPECT_TRUE(readsOwnBytes(image, target));
}

TEST(ItemApplyStop, AStopWritesNothingAndCountsTheItemFromZero) {
  struct Case {
    PatchItemSource third;
    std::string message;
  } cases[] = {
      {dataItem(0x31, {1}, 0, 0xDEAD), "Unable to find the internal archive 0000DEAD in 2\n"},
      {dataItem(0xBEEF, {1}, 0, ARCHIVE_ID), "Unable to find the file 0000BEEF in 2\n"},
      {linkItem(0xBEEF, 0x21), "Unable to find the file 0000BEEF in 2\n"},
      // An archive whose table sector would pass 2^32 is not read at some wrapped-round sector.
      {dataItem(0x31, {1}, 0, 0xFA11), "Unable to read the file table at sector 4295638988\n"},
      // An archive whose table count runs past the end of the image.
      {dataItem(0x31, {1}, 0, 0xCA7), "Unable to read the file table at sector 716799\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    std::vector<TestEntry> root = {archiveEntry(), {0x21, 0, 0, 100, 1}, {0x22, 0, 0, 120, 2}, poolEntry(9)};
    std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 3}};
    std::string image = layDisc(dir, root, archive);
    std::vector<TestEntry> withOddArchives = root;
    withOddArchives.push_back({0xFA11, 0, 0, 0xFFFFFFFFu, 0});  // its run is never filled: it lies near 8 TiB
    withOddArchives.push_back({0xCA7, 0, 0, 45106, 0});         // the image's last sector
    writeTestTable(image, TEST_ROOT_SECTOR, withOddArchives);
    writeBytesAt(image, relativeByte(45106), {0xFF, 0xFF, 0, 0});
    ImageDigest before = imageDigest(image);
    std::vector<unsigned char> a = patternBytes(100, 0xA1), b = patternBytes(5000, 0xB1);
    std::string output =
        applyPatch(patchOf({dataItem(0x21, a), dataItem(0x31, b, 0, ARCHIVE_ID), c.third, dataItem(0x22, {9})}), image);

    EXPECT_EQ(output, progress(1, 4) + progress(2, 4) + progress(3, 4) + c.message + STOPPED);
    // Neither the items before the stop nor the pool's clearing reached the image.
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));
  }
}

TEST(ItemApplyProgress, ACountOf1000WidensTheNumbers) {
  TempDir dir;
  std::vector<TestEntry> root = {{0x21, 0, 0, 100, 1}};
  std::string image = layDisc(dir, root);
  std::vector<PatchItemSource> items(1000, linkItem(0x21, 0x99));
  std::string expected;
  for (int k = 1; k <= 1000; ++k) expected += "\rPatching " + pad3(k) + "/1000";
  EXPECT_EQ(applyPatch(patchOf(items), image), expected + RETURNED);
}

// The image as a logged stream: every read and write reaches the real file unbuffered and leaves
// one line in a log file, so a test sees the image operations of a run in order. Such a stream
// has no descriptor, so syncing it fails.
struct LoggedImage {
  int fd;
  off64_t position;
  int log;
};

ssize_t loggedRead(void* cookie, char* buffer, size_t size) {
  auto* image = static_cast<LoggedImage*>(cookie);
  ssize_t got = pread(image->fd, buffer, size, image->position);
  if (got > 0) {
    dprintf(image->log, "R %lld %lld 0\n", static_cast<long long>(image->position), static_cast<long long>(got));
    image->position += got;
  }
  return got;
}

ssize_t loggedWrite(void* cookie, const char* buffer, size_t size) {
  auto* image = static_cast<LoggedImage*>(cookie);
  bool zero = true;
  for (size_t i = 0; i < size && zero; ++i) zero = buffer[i] == 0;
  ssize_t put = pwrite(image->fd, buffer, size, image->position);
  if (put > 0) {
    dprintf(image->log, "W %lld %lld %d\n", static_cast<long long>(image->position), static_cast<long long>(put),
            zero ? 1 : 0);
    image->position += put;
  }
  return put < 0 ? 0 : put;
}

int loggedSeek(void* cookie, off64_t* offset, int whence) {
  auto* image = static_cast<LoggedImage*>(cookie);
  struct stat status;
  if (whence == SEEK_END && fstat(image->fd, &status) != 0) return -1;
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? image->position : status.st_size;
  image->position = base + *offset;
  *offset = image->position;
  return 0;
}

std::FILE* openLoggedImage(const std::string& imagePath, const std::string& logPath) {
  static LoggedImage image;
  image = {open(imagePath.c_str(), O_RDWR), 0, open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)};
  std::FILE* stream = fopencookie(&image, "r+", {loggedRead, loggedWrite, loggedSeek, nullptr});
  if (stream) setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

TEST(ItemApplyRoads, EachRoadLeavesItsTables) {
  const std::vector<TestEntry> root = {archiveEntry(), {0x21, 0, 3, 100, 1}, {0x22, 0, 0, 120, 2}, poolEntry(9)};
  const std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 3}, {0x32, 0, 1, 32, 4}};
  const TestEntry shrunkPool{TEST_POOL_ID, 0, 4, POOL_SECTOR + 5, 0};
  struct Case {
    const char* road;
    std::vector<PatchItemSource> items;
    std::vector<TestEntry> rootAfter, archiveAfter;
    std::string tail = "";  // what the run prints after the last progress text
  } cases[] = {
      {"link in an archive", {linkItem(0x31, 0x32, ARCHIVE_ID)}, root, {{0x31, 0, 1, 32, 4}, archive[1]}},
      {"link onto itself", {linkItem(0x22, 0x22)}, root, archive},
      {"link into another table", {linkItem(0x31, 0x22, ARCHIVE_ID)}, root, archive},
      {"in place",
       {dataItem(0x32, patternBytes(100, 1), 0, ARCHIVE_ID)},
       root,
       {archive[0], {0x32, 0, 0, 32, 0x5E000032}}},
      {"into a region",
       {dataItem(0x21, {}), dataItem(0x31, patternBytes(4096, 1), 0, ARCHIVE_ID)},
       {root[0], {0x21, 0, 0, 100, 0x5E000021}, root[2], root[3]},
       {{0x31, 0, 2, 101, 0x5E000031}, archive[1]}},
      {"into the pool from an archive",
       {dataItem(0x31, patternBytes(8192, 1), 0, ARCHIVE_ID)},
       {root[0], root[1], root[2], shrunkPool},
       {{0x31, 0, 4, POOL_SECTOR, 0x5E000031}, archive[1]}},
      {"into the pool from the root",
       {dataItem(0x22, patternBytes(8192, 1))},
       {root[0], root[1], {0x22, 0, 4, POOL_SECTOR, 0x5E000022}, shrunkPool},
       archive},
      {"overflow in an archive", {dataItem(0x31, patternBytes(18432, 1), 0, ARCHIVE_ID)}, root, archive, OVERFLOW},
      {"overflow in the root", {dataItem(0x22, patternBytes(18432, 1))}, root, archive, OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    TempDir dir;
    std::string image = layDisc(dir, root, archive);
    std::string output = applyPatch(patchOf(c.items), image);
    EXPECT_EQ(output,
              progressOf(static_cast<int>(c.items.size()), {{static_cast<int>(c.items.size()), c.tail}}) + RETURNED);
    EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), c.rootAfter);
    EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE), c.archiveAfter);
    // The pool was cleared when the run began: what is left of it reads as zeros.
    EXPECT_TRUE(allZero(readRelativeSectors(image, c.rootAfter[3].sector, sectorsOf(c.rootAfter[3]))));
    EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));
  }
}

// What the commit is told of the files a plan changed: each changed file's entry and its run
// before and after, in bytes; nothing of a file that the plan left as it was.
TEST(ItemApplyRoads, TheFilesAnItemChangesAreItsEntryAndItsRunsBeforeAndAfter) {
  const std::vector<TestEntry> root = {archiveEntry(), {0x21, 0, 3, 100, 1}, {0x22, 0, 0, 120, 2}, poolEntry(9)};
  const std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 3}, {0x32, 0, 1, 32, 4}};
  auto entry = [](std::uint32_t table, std::uint32_t index) {
    return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{table} * TEST_SECTOR + 4 + index * 16, 16};
  };
  auto run = [](std::uint32_t sector, std::uint32_t sectors) {
    return std::pair<std::uint64_t, std::uint64_t>{relativeByte(sector), std::uint64_t{sectors} * TEST_SECTOR};
  };
  struct Case {
    const char* road;
    std::vector<PatchItemSource> items;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;  // offset, length
  } cases[] = {
      {"in place in an archive, leaving a sector",
       {dataItem(0x32, patternBytes(100, 1), 0, ARCHIVE_ID)},
       {entry(ARCHIVE_TABLE, 1), run(32, 2), run(32, 1)}},
      {"in place in the root", {dataItem(0x21, patternBytes(8000, 1))}, {entry(TEST_ROOT_SECTOR, 1), run(100, 4)}},
      {"into the pool from the root",
       {dataItem(0x22, patternBytes(8192, 1))},
       {entry(TEST_ROOT_SECTOR, 2), run(120, 1), run(POOL_SECTOR, 5)}},
      {"link in an archive", {linkItem(0x31, 0x32, ARCHIVE_ID)}, {entry(ARCHIVE_TABLE, 0), run(30, 1), run(32, 2)}},
      {"overflow in the root", {dataItem(0x22, patternBytes(18432, 1))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    TempDir dir;
    std::string image = layDisc(dir, root, archive);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
    for (const ImageExtent& file : changedFiles(planWithDigests(patchOf(c.items), image)))
      files.emplace_back(file.offset, file.length);
    EXPECT_EQ(files, c.files);
  }
}

TEST(ApplyItemsEnd, EveryWriteIsOnTheDiscWhenItReturns) {
  TempDir dir;
  std::vector<TestEntry> root = {{0x41, 1, 0, 100, 5}, {0x50, 2, 3, 200, 6}};
  std::string image = layDisc(dir, root);
  std::vector<unsigned char> bytes = layOutPatch(patchOf({linkItem(0x41, 0x50)}));
  // The link's table write is not flushed by itself; the run must flush it before it returns.
  std::string output = outputOfRun([&] {
    PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
    std::FILE* stream = std::fopen(image.c_str(), "r+b");
    ASSERT_TRUE(stream);
    applyItems(patch, stream, image.c_str());
    std::printf("%s", readTestTable(image, TEST_ROOT_SECTOR)[0].sector == 200 ? "<<on disc>>" : "<<pending>>");
  });
  EXPECT_EQ(output, progressOf(1) + "<<on disc>>");
}

TEST(ApplyItemsEnd, AFailedSyncStopsAsAWriteFailure) {
  TempDir dir;
  std::string image = layDisc(dir, {{0x21, 0, 0, 100, 1}});
  std::vector<unsigned char> bytes = layOutPatch(PatchSource{});
  std::string output = outputOfRun([&] {
    PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
    std::FILE* logged = openLoggedImage(image, dir.path("log"));
    ASSERT_TRUE(logged);
    applyItems(patch, logged, image.c_str());
    std::printf("%s", RETURNED.c_str());
  });
  EXPECT_EQ(output, std::string(WRITE_FAILURE) + STOPPED);
}

// A patch of every road over both tables, and the image it was made for.
const std::vector<TestEntry> COMMIT_ROOT = {
    archiveEntry(), {0x21, 0, 3, 100, 1}, {0x22, 0, 0, 120, 2}, {0x23, 0, 1, 130, 3}, poolEntry(19)};
const std::vector<TestEntry> COMMIT_ARCHIVE = {{0x31, 0, 0, 30, 4}, {0x32, 0, 1, 32, 5}};

PatchSource commitPatch() {
  PatchSource source = patchOf({
      dataItem(0x21, patternBytes(100, 0xC1)),                                         // in place, leaving a region
      dataItem(0x31, patternBytes(4096, 0xC2), 0, ARCHIVE_ID),                         // into that region
      dataItem(0x22, patternBytes(8192, 0xC3)),                                        // into the pool
      linkItem(0x23, 0x22), dataItem(0x32, patternBytes(10000, 0xC4), 0, ARCHIVE_ID),  // into the pool from the archive
  });
  source.credits = {"crew"};
  return source;
}

// Applies commitPatch in a child that ends right after write `crashAt` of the commit (never, for
// 0). Gives the child's exit code.
int applyCutOff(const std::string& image, int crashAt) {
  std::vector<unsigned char> bytes = layOutPatch(commitPatch());
  int exitCode = 0;
  outputOfChild(
      [&] {
        PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
        std::FILE* file = std::fopen(image.c_str(), "r+b");
        ASSERT_TRUE(file);
        crashAtCommitWrite(crashAt);
        applyItems(patch, file, image.c_str(), nullptr, countCommitWrite);
      },
      &exitCode);
  return exitCode;
}

TEST(ApplyItemsCommit, ARunCutOffAtAnyWriteIsUndoneAndTheNextRunFinishesIt) {
  TempDir reference;
  std::string patched = layDisc(reference, COMMIT_ROOT, COMMIT_ARCHIVE);
  ASSERT_EQ(applyCutOff(patched, 0), 0);
  const ImageDigest whole = imageDigest(patched);

  int cuts = 0;
  for (int crashAt = 1;; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TempDir dir;
    std::string image = layDisc(dir, COMMIT_ROOT, COMMIT_ARCHIVE);
    const ImageDigest before = imageDigest(image);
    ASSERT_EQ(applyCutOff(image, crashAt), CRASH_EXIT_CODE);
    if (!std::filesystem::exists(image + JOURNAL_SUFFIX)) {
      // Cut off after its last write, the journal's removal: the run was whole.
      EXPECT_EQ(imageDigest(image), whole);
      break;
    }
    ++cuts;
    // The image is put back as it was.
    std::string recovered = outputOfRun([&] {
      std::FILE* file = std::fopen(image.c_str(), "r+b");
      ASSERT_TRUE(file);
      recoverInterruptedRun(file, image.c_str());
    });
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
    // Cut off again, a run puts it back first, as the patcher does, then applies the whole patch.
    ASSERT_EQ(applyCutOff(image, crashAt), CRASH_EXIT_CODE);
    std::vector<unsigned char> bytes = layOutPatch(commitPatch());
    std::string output = outputOfRun([&] {
      PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
      std::FILE* file = std::fopen(image.c_str(), "r+b");
      ASSERT_TRUE(file);
      recoverInterruptedRun(file, image.c_str());
      applyItems(patch, file, image.c_str());
      std::printf("%s", RETURNED.c_str());
    });
    EXPECT_EQ(output, recovered + progressOf(5) + RETURNED);
    EXPECT_EQ(imageDigest(image), whole);
    EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
  }
  EXPECT_GE(cuts, 10);  // the journal's writes, the image's and the removal
}

// Applies commitPatch with writes limited to files below `limit` bytes (SIGXFSZ ignored, so a
// write past it fails as on a full disc); gives what it printed.
std::string applyUnderFileSizeLimit(const std::string& image, rlim_t limit) {
  std::vector<unsigned char> bytes = layOutPatch(commitPatch());
  return outputOfRun([&] {
    PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
    std::FILE* file = std::fopen(image.c_str(), "r+b");
    ASSERT_TRUE(file);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limits = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &limits);
    applyItems(patch, file, image.c_str());
    std::printf("%s", RETURNED.c_str());
  });
}

TEST(ApplyItemsCommit, AJournalThatCannotBeWrittenLeavesTheImageAsItWas) {
  TempDir dir;
  std::string image = layDisc(dir, COMMIT_ROOT, COMMIT_ARCHIVE);
  const ImageDigest before = imageDigest(image);
  // The journal's old bytes pass 4 KiB; the output stays below it.
  EXPECT_EQ(applyUnderFileSizeLimit(image, 4096),
            progressOf(5) + "Unable to write the undo journal " + image + ".vt2undo\n" + STOPPED);
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(ApplyItemsCommit, AWriteThatFailsInTheCommitPutsBackWhatWasWritten) {
  TempDir dir;
  std::string image = layDisc(dir, COMMIT_ROOT, COMMIT_ARCHIVE);
  const ImageDigest before = imageDigest(image);
  // The root table (below 100 MB) is written first; the files' data, near 1.4 GB, cannot be.
  EXPECT_EQ(applyUnderFileSizeLimit(image, 100 << 20), progressOf(5) + WRITE_FAILURE + STOPPED);
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(ApplyItemsCommit, AnImageShorterThanItsTablesSayIsNotWritten) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<PatchItemSource> items;
    std::string progress;
  } cases[] = {
      {"the pool lies past the end", relativeByte(POOL_SECTOR + 5), {}, ""},
      {"a file's data would pass the end",
       relativeByte(POOL_SECTOR + 10),
       {dataItem(0x21, patternBytes(2048, 1)), dataItem(0x22, patternBytes(30000, 2))},
       progressOf(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second file's run of 21 sectors passes the end of the shorter image.
    std::vector<TestEntry> root = {{0x21, 0, 3, 100, 1}, {0x22, 0, 20, POOL_SECTOR + 10, 2}, poolEntry(9)};
    std::string image = dir.path("image.iso");
    createSparseImage(image, c.size);
    fillSeededRuns(image, {root[0]});
    writeTestTable(image, TEST_ROOT_SECTOR, root);
    const ImageDigest before = imageDigest(image);
    EXPECT_EQ(applyPatch(patchOf(c.items), image), c.progress + IMAGE_CUT_SHORT + STOPPED);
    EXPECT_EQ(imageDigest(image), before);
  }
}

}  // namespace
