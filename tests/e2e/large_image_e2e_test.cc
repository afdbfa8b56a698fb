// End-to-end: images larger than 4 GiB. File data and the pool lie beyond byte 2^32, so every
// positioning, clear and write there needs 64-bit offsets from the C library the program runs on.
// A 32-bit slip would land 4 GiB lower, where a guard pattern waits to show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint64_t FOUR_GIB = 1ull << 32;
constexpr std::uint64_t LARGE_IMAGE_BYTES = 4608ull * 1024 * 1024;  // 4.5 GiB, sparse
// The relative sector that begins exactly at byte 2^32.
constexpr std::uint32_t FIRST_SECTOR_BEYOND = static_cast<std::uint32_t>(FOUR_GIB / TEST_SECTOR) - TEST_DATA_BASE;

constexpr std::uint32_t FAR_FILE_ID = 0x0A110001;   // a file beyond 2^32
constexpr std::uint32_t NEAR_FILE_ID = 0x0A110002;  // a file below 2^32 that grows
constexpr std::uint32_t OTHER_FILE_ID = 0x0A110003;

const TestEntry FAR_FILE{FAR_FILE_ID, 0x21, 3, FIRST_SECTOR_BEYOND + 16, 4 * 2048};  // 4 sectors
const TestEntry NEAR_FILE{NEAR_FILE_ID, 0x22, 0, 5000, 700};                         // 1 sector
const TestEntry OTHER_FILE{OTHER_FILE_ID, 0x23, 1, 6000, 3000};                      // 2 sectors
const TestEntry POOL{TEST_POOL_ID, 0, 7, FIRST_SECTOR_BEYOND + 40000, 0};            // 8 sectors

// The byte 4 GiB below `offset`: where a write with a 32-bit offset would have gone.
std::uint64_t fourGibLower(std::uint64_t offset) { return offset - FOUR_GIB; }

struct LargeImage {
  TempDir dir;
  std::string image = dir.path("vantarra2.iso");
  std::string patch = dir.path("large.vt2");

  LargeImage() {
    createSparseImage(image, LARGE_IMAGE_BYTES);
    writeTestTable(image, TEST_ROOT_SECTOR, {OTHER_FILE, FAR_FILE, NEAR_FILE, POOL});
    for (const TestEntry& e : {FAR_FILE, NEAR_FILE, OTHER_FILE, POOL})
      fillRun(image, e, static_cast<unsigned char>(e.aux));
    // Guards 4 GiB below the far runs.
    writeBytesAt(image, fourGibLower(relativeByte(FAR_FILE.sector)), patternBytes(4 * TEST_SECTOR, 0x71));
    writeBytesAt(image, fourGibLower(relativeByte(POOL.sector)), patternBytes(8 * TEST_SECTOR, 0x72));
  }

  ProgramRun apply(const std::vector<PatchItemSource>& items) {
    PatchSource source;
    source.author = "Large image tester";
    source.revision = 64;
    source.items = items;
    writeWholeFile(patch, buildPatch(source));
    ProgramInput input;
    input.text = typedLine(programPath(image));
    return runPatcher({programPath(patch)}, input);
  }

  void expectGuardsUntouched() const {
    EXPECT_EQ(readBytesAt(image, fourGibLower(relativeByte(FAR_FILE.sector)), 4 * TEST_SECTOR),
              patternBytes(4 * TEST_SECTOR, 0x71));
    EXPECT_EQ(readBytesAt(image, fourGibLower(relativeByte(POOL.sector)), 8 * TEST_SECTOR),
              patternBytes(8 * TEST_SECTOR, 0x72));
  }
};

std::vector<unsigned char> concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expectCleanRun(const ProgramRun& run) {
  ASSERT_TRUE(run.sawNotice) << run.output;
  EXPECT_EQ(run.output.find("Unable to fseek"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("OVERFLOW"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Game patched without errors ;)"), std::string::npos) << run.output;
}

TEST(LargeImageE2E, RewritesAFileBeyondFourGibInPlace) {
  ASSERT_GT(relativeByte(FAR_FILE.sector), FOUR_GIB);
  LargeImage fixture;
  std::vector<unsigned char> data = patternBytes(5000, 0x40);  // 3 sectors: fits the 4 it has
  ProgramRun run = fixture.apply({{FAR_FILE_ID, 0, 0, 5000, 1, data}});
  expectCleanRun(run);

  // The data at their old place, the rest of the old run zeroed.
  EXPECT_EQ(readRelativeSectors(fixture.image, FAR_FILE.sector, 4),
            concat(data, std::vector<unsigned char>(4 * TEST_SECTOR - data.size(), 0)));
  std::vector<TestEntry> root = readTestTable(fixture.image, TEST_ROOT_SECTOR);
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[1], (TestEntry{FAR_FILE_ID, 0x21, 2 | 0x4000, FAR_FILE.sector, 5000}));
  EXPECT_EQ(root[0], OTHER_FILE);
  EXPECT_EQ(root[2], NEAR_FILE);
  EXPECT_EQ(root[3], POOL);
  EXPECT_EQ(readRelativeSectors(fixture.image, NEAR_FILE.sector, 1), patternBytes(TEST_SECTOR, 0x22));
  // The pool beyond 2^32 was cleared at the start of the run.
  EXPECT_TRUE(allZero(readRelativeSectors(fixture.image, POOL.sector, 8)));
  fixture.expectGuardsUntouched();
}

TEST(LargeImageE2E, MovesAGrowingFileIntoAPoolBeyondFourGib) {
  ASSERT_GT(relativeByte(POOL.sector), FOUR_GIB);
  LargeImage fixture;
  std::vector<unsigned char> data = patternBytes(3 * 2048 + 100, 0x50);  // 4 sectors: the file moves
  ProgramRun run = fixture.apply({{NEAR_FILE_ID, 0, 0, 6244, 0, data}});
  expectCleanRun(run);

  // The pool gave its first 4 sectors and kept the other 4, cleared.
  EXPECT_EQ(readRelativeSectors(fixture.image, POOL.sector, 4),
            concat(data, std::vector<unsigned char>(4 * TEST_SECTOR - data.size(), 0)));
  EXPECT_TRUE(allZero(readRelativeSectors(fixture.image, POOL.sector + 4, 4)));
  std::vector<TestEntry> root = readTestTable(fixture.image, TEST_ROOT_SECTOR);
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[2], (TestEntry{NEAR_FILE_ID, 0x22, 3, POOL.sector, 6244}));
  EXPECT_EQ(root[3], (TestEntry{TEST_POOL_ID, 0, 3, POOL.sector + 4, 0}));
  EXPECT_EQ(root[1], FAR_FILE);
  EXPECT_TRUE(allZero(readRelativeSectors(fixture.image, NEAR_FILE.sector, 1)));
  EXPECT_EQ(readRelativeSectors(fixture.image, FAR_FILE.sector, 4), patternBytes(4 * TEST_SECTOR, 0x21));
  fixture.expectGuardsUntouched();
}

}  // namespace
