// Tests of positioning, clearing and writing the staged image: exact bytes once committed, 64-bit
// data offsets, the warning's text, and the stops when a positioning or write fails.
#include "image/image_sectors.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "image/staged_image.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

// With 2048-byte sectors, sector 2^21 begins exactly at this byte, which is why the cases below
// pick sectors around 1u << 21.
constexpr std::uint64_t FOUR_GIB = 1ull << 32;
// Sparse, so a test can write on both sides of byte 2^32 without using the disc space.
constexpr std::uint64_t LARGE_IMAGE_BYTES = FOUR_GIB + 1024 * 1024;
// Above INT64_MAX: no 64-bit positioning reaches it, so the stream stays where it was.
constexpr std::uint64_t UNREACHABLE = 1ull << 63;

struct ClearCase {
  std::uint64_t imageBytes;
  std::uint64_t sector;
  std::uint32_t byteCount;
};

// Each case lays a pattern over the run and one guard sector on either side, clears the run,
// commits, and then reads all three parts back. A clear that starts early or runs long damages a
// guard, and one that stops short leaves pattern bytes in the run.
TEST(ImageSectorsClear, ZeroesExactlyItsBytesAndEndsAfterThem) {
  const ClearCase cases[] = {
      {TEST_IMAGE_BYTES, 700000, 2048},
      {TEST_IMAGE_BYTES, 700000, 3 * 2048},
      {LARGE_IMAGE_BYTES, (1u << 21) - 1, 2 * 2048},  // across byte 2^32
      {LARGE_IMAGE_BYTES, (1u << 21) + 1, 2048},      // wholly past byte 2^32
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "sector " << c.sector << ", " << c.byteCount << " bytes");
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path, c.imageBytes);
    std::uint64_t start = c.sector * TEST_SECTOR;
    std::uint64_t end = start + c.byteCount;
    // For sector 700000 and 2048 bytes the pattern covers sectors 699999 to 700001, of which only
    // the middle one may become zeros.
    writeBytesAt(path, start - TEST_SECTOR, patternBytes(c.byteCount + 2 * TEST_SECTOR, 1));
    // Where a 32-bit offset would land: it must keep its bytes.
    std::uint64_t wrapped = start % FOUR_GIB;
    // Only a start at or past 2^32 has a second landing place: sector 2^21 + 1 starts at 2^32 +
    // 2048 and wraps to 2048. The run that crosses the boundary starts at 2^32 - 2048, which
    // equals its wrapped value, so it gets no second pattern.
    if (wrapped != start) writeBytesAt(path, wrapped, patternBytes(c.byteCount, 2));

    StagedFile staged;
    openStaged(&staged, path);
    clearSectors(&staged.image, c.sector, c.byteCount);
    // The position moves when the zeros are staged, before anything is committed.
    EXPECT_EQ(staged.image.position, end);
    commitStaged(&staged);
    EXPECT_EQ(readBytesAt(path, start - TEST_SECTOR, TEST_SECTOR), patternBytes(TEST_SECTOR, 1));
    EXPECT_TRUE(allZero(readBytesAt(path, start, c.byteCount)));
    // The same length and seed give the same pattern again; without its first guard sector and the
    // cleared bytes, just the trailing guard is left to compare.
    std::vector<unsigned char> after = patternBytes(c.byteCount + 2 * TEST_SECTOR, 1);
    after.erase(after.begin(), after.begin() + TEST_SECTOR + c.byteCount);
    EXPECT_EQ(readBytesAt(path, end, TEST_SECTOR), after);
    if (wrapped != start) {
      EXPECT_EQ(readBytesAt(path, wrapped, c.byteCount), patternBytes(c.byteCount, 2));
    }
  }
}

TEST(ImageSectorsWrite, DataPastFourGiBLandWhereTheyBelong) {
  TempDir dir;
  std::string path = dir.path("image.iso");
  createSparseImage(path, LARGE_IMAGE_BYTES);
  std::vector<unsigned char> data = patternBytes(5000, 3);
  StagedFile staged;
  openStaged(&staged, path);
  // The offset is 2^21 * 2048 = 4294967296. Cut to 32 bits it would be 0, so the last check looks
  // for stray data at the start of the image. `data` has to live until the commit, because the
  // staged write does not take it over.
  writeImageAt(&staged.image, dataOffset(std::uint64_t{1u << 21}), data.data(), data.size());
  EXPECT_TRUE(allZero(readBytesAt(path, FOUR_GIB, data.size())));  // staged only, until the commit
  commitStaged(&staged);
  EXPECT_EQ(readBytesAt(path, FOUR_GIB, data.size()), data);
  EXPECT_TRUE(allZero(readBytesAt(path, 0, data.size())));
}

struct SeekCase {
  const char* name;
  const char* image;  // nullptr: a sparse image
  // Set as the image's position before the call, so that the "Current" number of the warning is
  // known.
  std::uint64_t startAt;
  std::uint64_t offset;
  bool reached;
  const char* printed;
};

// The third case shows the cut to 32 bits on both numbers: 2^63 + 0x10 prints as 00000010 and 2^32
// + 0x1234 as 00001234. The device case asks for 2^32 + 2048, which prints as 00000800.
TEST(ImageSectorsSeek, WarnsWithTheLowThirtyTwoBitsOfBothPositions) {
  const SeekCase cases[] = {
      {"reached, silent", nullptr, 0, 5 * TEST_SECTOR, true, ""},
      {"reached past 4 GiB", nullptr, 0, FOUR_GIB + 2048, true, ""},
      {"the stream stays past 4 GiB", nullptr, FOUR_GIB + 0x1234, UNREACHABLE + 0x10, false,
       "Unable to fseek in 00000010 offset. Current: 00001234\n"},
      {"a device that stays at 0", "/dev/null", 0, FOUR_GIB + 2048, false,
       "Unable to fseek in 00000800 offset. Current: 00000000\n"},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.image ? c.image : dir.path("image.iso");
    if (!c.image) createSparseImage(path);
    StagedFile staged;
    openStaged(&staged, path);
    staged.image.position = c.startAt;
    testing::internal::CaptureStdout();
    bool reached = seekVerified(&staged.image, c.offset);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(reached, c.reached);
    // After a failure only the result and the printed text are checked, not the position.
    if (c.reached) {
      EXPECT_EQ(staged.image.position, c.offset);
    }
  }
}

struct StopCase {
  const char* name;
  // Runs in the death test's child with the sparse image's path; must end in the stop.
  std::function<void(const std::string& path)> body;
  // The text expected before STOPPED, which the loop appends for every case.
  std::string printed;
};

TEST(ImageSectorsStop, FailedPositioningOrWriteStopsWithTheWriteMessage) {
  // Two of the bodies capture this by reference, so it has to outlive the loop that runs them.
  const std::vector<unsigned char> data = patternBytes(3000, 4);
  const StopCase cases[] = {
      {"clear on a device that stays at 0",
       [](const std::string&) { clearSectors(keptStagedImage("/dev/null"), (1u << 21) + 1, 2048); },
       "Unable to fseek in 00000800 offset. Current: 00000000\nUnable to write the ISO\n"},
      {"no write where the failed positioning left the image",
       [&](const std::string& path) {
         StagedImage* image = keptStagedImage(path);
         // 4096 is the start of sector 2. If the write went ahead from here, its 3000 bytes would
         // replace that sector's pattern and run on into sector 3, and the loop checks both. The
         // requested offset has the same low 32 bits, so the warning shows 00001000 twice.
         image->position = 4096;
         writeImageAt(image, UNREACHABLE + 4096, data.data(), data.size());
       },
       "Unable to fseek in 00001000 offset. Current: 00001000\nUnable to write the ISO\n"},
      {"write refused by a read-only stream",
       [](const std::string& path) {
         StagedImage* image = keptStagedImage(path, "rb");
         // Staging needs nothing from the stream, so the clear itself passes; the refusal comes
         // from the commit on the next line.
         clearSectors(image, 2, 2048);
         commitStagedImage(image, CommitOptions{});
       },
       "Unable to write the ISO\n"},
      {"a device without room for the run",
       [](const std::string&) { clearSectors(keptStagedImage("/dev/full"), 0, 2048); },
       "The ISO is cut short: the patch would write past its end\n"},
      {"data past the end of the image",
       [&](const std::string& path) {
         StagedImage* image = keptStagedImage(path);
         // 3000 bytes from 2999 before the end pass it by a single byte, the smallest overrun
         // there is.
         writeImageAt(image, TEST_IMAGE_BYTES - 2999, data.data(), data.size());
       },
       "The ISO is cut short: the patch would write past its end\n"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path("image.iso");
    createSparseImage(path);
    // Sector 2 is the one the read-only case tries to clear, so it needs bytes that zeros would
    // visibly change.
    writeBytesAt(path, 2 * TEST_SECTOR, patternBytes(TEST_SECTOR, 5));
    EXPECT_EQ(outputOfRun([&] { c.body(path); }), c.printed + STOPPED);
    // Nothing refused reached the image, and nothing of the run is left beside it.
    EXPECT_TRUE(allZero(readBytesAt(path, 0, 2 * TEST_SECTOR)));
    EXPECT_EQ(readBytesAt(path, 2 * TEST_SECTOR, TEST_SECTOR), patternBytes(TEST_SECTOR, 5));
    EXPECT_TRUE(allZero(readBytesAt(path, 3 * TEST_SECTOR, 2 * TEST_SECTOR)));
    // Covers the 2999 bytes inside the image that a partly applied overrun would have filled.
    EXPECT_TRUE(allZero(readBytesAt(path, TEST_IMAGE_BYTES - 4096, 4096)));
    EXPECT_FALSE(std::filesystem::exists(path + ".vt2undo"));
  }
}

}  // namespace
