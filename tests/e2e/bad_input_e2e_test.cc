// End to end: files that are no Vantarra II image, or no patch, given to the real patcher. Each row
// is an input and what it must give: its message, and an image whose bytes did not change.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace {

// The pool lies before the archive, so that a cut inside the archive's table leaves the pool whole.
const std::vector<TestEntry> ROOT = {{0x1000, 0, 1, 100, 1}, {0xA000, 0, 3, 200, 0}, {0x10303F6F, 0, 39, 50, 0}};
const std::vector<TestEntry> ARCHIVE = {{0xA001, 0, 0, 300, 2}, {0xA002, 0, 0, 301, 3}};
constexpr std::uint64_t ROOT_BYTE = TEST_ROOT_SECTOR * TEST_SECTOR;

// A whole image, then cut to `size` bytes (0: kept whole).
void layImage(const std::string& path, std::uint64_t size = 0) {
  createSparseImage(path);
  fillSeededRuns(path, ROOT);
  fillSeededRuns(path, ARCHIVE);
  writeTestTable(path, TEST_ROOT_SECTOR, ROOT);
  writeTestTable(path, TEST_DATA_BASE + 200, ARCHIVE);
  if (size) std::filesystem::resize_file(path, size);
}

std::string writePatch(const TempDir& dir) {
  PatchSource source;
  source.author = "bad";
  source.items = {{0x1000, 0, 0, 1, 0, patternBytes(3000, 0x51)}, {0xA002, 0xA000, 0, 2, 0, patternBytes(100, 0x52)}};
  std::string path = dir.path("fix.vt2p");
  writeWholeFile(path, buildPatch(source));
  return path;
}

// What the patcher printed after its path prompt, or after the banner when it stopped earlier.
std::string runOn(const std::string& patch, const std::string& image) {
  ProgramRun run = runPatcher({programPath(patch)}, {typedLine(programPath(image))});
  EXPECT_TRUE(run.sawNotice) << run.output;
  std::size_t prompt = run.output.find("ISO: ");
  if (prompt != std::string::npos) return run.output.substr(prompt + 5);
  std::size_t banner = run.output.find("\n\n");
  return banner == std::string::npos ? run.output : run.output.substr(banner + 2);
}

std::string endOf(const std::string& output) { return output.substr(0, output.find("\n\nNothing's more to do")); }

std::string tableFailure(std::uint64_t sector) {
  return "Unable to read the file table at sector " + std::to_string(sector) + "\n";
}

const std::string CUT_SHORT = "The ISO is cut short: the patch would write past its end\n";

TEST(BadInputE2E, FilesThatAreNoImageStopTheRunAndKeepTheirBytes) {
  struct Case {
    const char* name;
    std::uint64_t cutTo;  // 0: not a cut image
    std::string expected;
  } cases[] = {
      {"an empty file", 1, tableFailure(TEST_ROOT_SECTOR)},
      {"cut inside the root table", ROOT_BYTE + 4 + 20, tableFailure(TEST_ROOT_SECTOR)},
      {"cut right after the root table", ROOT_BYTE + 4 + 16 * ROOT.size(), CUT_SHORT},
      {"cut inside an archive's table", relativeByte(200) + 4 + 8,
       "\rPatching   1/  2\rPatching   2/  2" + tableFailure(TEST_DATA_BASE + 200)},
      {"cut inside the data", relativeByte(301) + 100, "\rPatching   1/  2\rPatching   2/  2" + CUT_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.path("cut.iso");
    layImage(image, c.cutTo);
    if (c.cutTo == 1) std::filesystem::resize_file(image, 0);
    const ImageDigest before = imageDigest(image);
    EXPECT_EQ(endOf(runOn(writePatch(dir), image)), c.expected);
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));
  }
}

TEST(BadInputE2E, OtherFilesGivenAsTheImageWriteNothing) {
  TempDir dir;
  std::string patch = writePatch(dir);
  std::string random = dir.path("random.bin"), zeros = dir.path("zeros.bin");
  std::vector<unsigned char> noise(8 << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (unsigned char& b : noise) b = static_cast<unsigned char>((state = state * 6364136223846793005ull + 1) >> 56);
  writeWholeFile(random, noise);
  createSparseImage(zeros, 1500ull * 1000 * 1000);
  struct Case {
    std::string image;
    std::string expected;
  } cases[] = {
      {patch, tableFailure(TEST_ROOT_SECTOR)},  // the patch itself: far shorter than a root table's offset
      {random, tableFailure(TEST_ROOT_SECTOR)},
      {zeros, "\rPatching   1/  2Unable to find the file 00001000 in 0\n"},  // an empty root table
      {dir.root, "Unable to open the ISO " + programPath(dir.root)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const ImageDigest before = imageDigest(c.image);
    EXPECT_EQ(endOf(runOn(patch, c.image)), c.expected);
    EXPECT_EQ(imageDigest(c.image), before);
  }
}

TEST(BadInputE2E, AHugeFileThatIsNoPatchIsRefusedAtOnce) {
  TempDir dir;
  std::string huge = dir.path("disc.iso");
  createSparseImage(huge, 3ull << 30);  // an image dropped onto the program by mistake
  ProgramRun run = runPatcher({programPath(huge)});
  EXPECT_TRUE(run.sawNotice) << run.output;
  EXPECT_NE(run.output.find(programPath(huge) + " is an invalid patch of Vantarra II\n"), std::string::npos)
      << run.output;
  // Not read into memory: far below the file's 3 GiB (under Wine this is Wine's own process too).
  EXPECT_GT(run.peakKiB, 0);
  EXPECT_LT(run.peakKiB, 256 * 1024);
}

TEST(BadInputE2E, DevicesAndFifosAreNeitherPatchNorImage) {
  // Windows has no such files; Wine maps them to its own.
  if (testingWindowsProgram()) GTEST_SKIP() << "POSIX devices and FIFOs";
  TempDir dir;
  std::string patch = writePatch(dir);
  std::string fifo = dir.path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string patch, image, expected;
  } cases[] = {
      {fifo, "", "Unable to read " + fifo + "\n"},
      {dir.root, "", "Unable to read " + dir.root + "\n"},
      {"/dev/null", "", "Unable to read /dev/null\n"},
      {patch, "/dev/null", "Unable to fseek in 00398000 offset. Current: 00000000\n" + tableFailure(TEST_ROOT_SECTOR)},
      {patch, "/dev/zero", "Unable to fseek in 00398000 offset. Current: 00000000\n" + tableFailure(TEST_ROOT_SECTOR)},
      {patch, "/dev/full", "Unable to fseek in 00398000 offset. Current: 00000000\n" + tableFailure(TEST_ROOT_SECTOR)},
      {patch, fifo, "Unable to fseek in 00398000 offset. Current: FFFFFFFF\n" + tableFailure(TEST_ROOT_SECTOR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch + " " + c.image);
    EXPECT_EQ(endOf(runOn(c.patch, c.image)), c.expected);
  }
}

TEST(BadInputE2E, AFileSizeLimitIsAWriteFailureAndTheImageStaysAsItWas) {
  if (testingWindowsProgram()) GTEST_SKIP() << "a POSIX file-size limit";
  TempDir dir;
  std::string image = dir.path("game.iso");
  layImage(image);
  const ImageDigest before = imageDigest(image);
  // The journal fits below 100 MB and the root table is written; the files' data, near 1.4 GB,
  // cannot be. Without the signal ignored the program would be killed at that write.
  ProgramRun run = runPatcher({programPath(writePatch(dir))}, {typedLine(image), false, 0, 100 << 20});
  EXPECT_TRUE(run.sawNotice) << run.output;
  EXPECT_NE(run.output.find("\rPatching   2/  2Unable to write the ISO\n"), std::string::npos) << run.output;
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));
}

}  // namespace
