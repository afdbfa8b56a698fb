// Tests of the staged image: reads see the run's writes over the disc, later writes cut into
// earlier ones, a source's bytes come from its owner until another write lands on it, a cached table
// overwritten by other writes is read anew, and nothing reaches the disc before the commit.
#include "image/staged_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/file_table.h"
#include "image/image_sectors.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint64_t BASE = 1 << 20;

TEST(StagedImage, ReadsSeeTheLastWriteOfEveryByteAndTheDiscElsewhere) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  const std::vector<unsigned char> disc = patternBytes(400, 1);
  writeBytesAt(path, BASE, disc);
  const std::vector<unsigned char> a(100, 'A'), b(10, 'B'), c(40, 'C');
  const ImageDigest before = imageDigest(path);

  StagedFile staged;
  openStaged(&staged, path);
  stageReference(&staged.image, BASE + 100, a.data(), a.size());  // 100..199
  stageReference(&staged.image, BASE + 150, b.data(), b.size());  // cuts a hole into it
  stageZeros(&staged.image, BASE + 190, 20);                      // over its end and beyond
  stageReference(&staged.image, BASE + 95, c.data(), 10);         // over its start
  stageReference(&staged.image, BASE + 300, c.data(), c.size());
  stageZeros(&staged.image, BASE + 310, 10);  // inside the last one
  std::vector<unsigned char> expected = disc;
  std::fill(expected.begin() + 95, expected.begin() + 105, 'C');
  std::fill(expected.begin() + 105, expected.begin() + 190, 'A');
  std::fill(expected.begin() + 150, expected.begin() + 160, 'B');
  std::fill(expected.begin() + 190, expected.begin() + 210, 0);
  std::fill(expected.begin() + 300, expected.begin() + 340, 'C');
  std::fill(expected.begin() + 310, expected.begin() + 320, 0);

  std::vector<unsigned char> seen(400);
  ASSERT_TRUE(readStaged(&staged.image, BASE, seen.data(), seen.size()));
  EXPECT_EQ(seen, expected);
  for (std::uint64_t from : {0u, 97u, 151u, 205u, 315u}) {
    std::vector<unsigned char> part(30);
    ASSERT_TRUE(readStaged(&staged.image, BASE + from, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + from)) << from;
  }
  EXPECT_EQ(imageDigest(path), before);  // nothing on the disc yet
  commitStaged(&staged);
  EXPECT_EQ(readBytesAt(path, BASE, 400), expected);
}

TEST(StagedImage, ATableOverwrittenByOtherWritesIsReadAnew) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  writeTestTable(path, ROOT_TABLE_SECTOR, {{0x11, 1, 0, 10, 1}, {0x22, 2, 0, 20, 2}});
  StagedFile staged;
  openStaged(&staged, path);
  FileTable table;
  bindTable(&table, &staged.image, DATA_BASE_SECTOR);
  loadTable(&table, ROOT_TABLE_SECTOR);
  FileEntry changed = table.entries[0];
  changed.sector = 99;
  setEntry(&table, 0, changed);
  storeTable(&table);
  // Other bytes over the second entry's id.
  const unsigned char id[4] = {0x33, 0, 0, 0};
  stageReference(&staged.image, ROOT_TABLE_SECTOR * 2048ull + 4 + 16, id, sizeof id);
  loadTable(&table, ROOT_TABLE_SECTOR);
  EXPECT_EQ(table.entries[0].sector, 99u);
  EXPECT_EQ(table.entries[1].id, 0x33u);
  EXPECT_EQ(findEntry(table, 0x22), 2u);
  EXPECT_EQ(findEntry(table, 0x33), 1u);
  releaseTable(&table);
  commitStaged(&staged);
  EXPECT_EQ(readTestTable(path, ROOT_TABLE_SECTOR), (std::vector<TestEntry>{{0x11, 1, 0, 99, 1}, {0x33, 2, 0, 20, 2}}));
}

TEST(StagedImage, TheSharedRunCheckFollowsEveryChangeOfAnEntry) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path);
  writeTestTable(path, ROOT_TABLE_SECTOR, {{0x11, 0, 2, 10, 0}, {0x22, 0, 0, 12, 0}, {0x33, 0, 4, 30, 0}});
  StagedFile staged;
  openStaged(&staged, path);
  FileTable table;
  bindTable(&table, &staged.image, DATA_BASE_SECTOR);
  loadTable(&table, ROOT_TABLE_SECTOR);
  EXPECT_TRUE(entryRunIsShared(table, 0));  // 10..12 holds 12
  EXPECT_TRUE(entryRunIsShared(table, 1));
  EXPECT_FALSE(entryRunIsShared(table, 2));
  setEntry(&table, 1, {0x22, 0, 0, 34, 0});  // into the third's run
  EXPECT_FALSE(entryRunIsShared(table, 0));
  EXPECT_TRUE(entryRunIsShared(table, 2));
  setEntry(&table, 2, {0x33, 0, 1, 40, 0});
  EXPECT_FALSE(entryRunIsShared(table, 1));
  EXPECT_FALSE(entryRunIsShared(table, 2));
  loadTable(&table, ROOT_TABLE_SECTOR);  // never stored: dropped, the index with them
  EXPECT_TRUE(entryRunIsShared(table, 0));
  EXPECT_FALSE(entryRunIsShared(table, 2));
  releaseTable(&table);
}

// A source's bytes: byte i of it is i + 1, so a read shows where each byte came from.
void countingBytes(const void*, std::uint64_t from, unsigned char* out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(from + i + 1);
}

TEST(StagedImage, ASourceIsLaidOutByItsOwnerAndStaysLiveUntilAnotherWriteLandsOnIt) {
  struct Case {
    const char* write;
    std::uint64_t from, count;  // from BASE; the source covers 100..199, its bytes 110..129 are staged
    bool own;                   // the write is the source's own
    bool live;
  } cases[] = {
      {"just before it", 90, 10, false, true},           {"just behind it", 200, 10, false, true},
      {"of nothing inside it", 150, 0, false, true},     {"over its first byte", 95, 6, false, false},
      {"over its last byte", 199, 5, false, false},      {"inside it", 120, 1, false, false},
      {"its own, over all of it", 100, 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path);
    StagedFile staged;
    openStaged(&staged, path);
    StagedSource source{BASE + 100, 100, countingBytes, nullptr};
    keepSource(&staged.image, &source, nullptr);
    stageSource(&staged.image, &source, 10, 20);
    if (c.own)
      stageSource(&staged.image, &source, c.from - 100, c.count);
    else
      stageZeros(&staged.image, BASE + c.from, c.count);
    EXPECT_EQ(liveSourceAt(staged.image, BASE + 100) == &source, c.live);

    std::vector<unsigned char> expected(100);
    for (std::uint64_t i = 10; i < 30; ++i) expected[i] = static_cast<unsigned char>(i + 1);
    if (c.own)
      for (std::uint64_t i = 0; i < 100; ++i) expected[i] = static_cast<unsigned char>(i + 1);
    for (std::uint64_t at = c.from; !c.own && at < c.from + c.count; ++at)
      if (at >= 100 && at < 200) expected[at - 100] = 0;
    std::vector<unsigned char> seen(100);
    ASSERT_TRUE(readStaged(&staged.image, BASE + 100, seen.data(), seen.size()));
    EXPECT_EQ(seen, expected);
    commitStaged(&staged);  // the commit lays the source out too
    EXPECT_EQ(readBytesAt(path, BASE + 100, 100), expected);
  }
}

}  // namespace
