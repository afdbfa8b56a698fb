// End-to-end tests of applying patches: the real program edits a sparse image whose path is
// typed at its prompt, and the tests read the image's tables and bytes back afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/apply_fixture.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

// Runs the patcher on small laid-out discs and compares its printed text, both file tables and the
// sectors themselves with values worked out by hand. Each test describes its files as table
// entries, lays them on an image, has a helper build the patch and type the image's path, and then
// reads the image back. The root's and the archive's entries count sectors from the same base, so
// a run freed by one table can serve the other. Each image lives in its own temporary directory,
// so the tests share nothing but constants.
constexpr std::uint32_t ARCHIVE_ID = TEST_ARCHIVE_ID;
constexpr std::uint32_t ARCHIVE_TABLE = TEST_ARCHIVE_TABLE;
// Shares the entry's count field with the number of sectors beyond the first: FLAG | 3 is a run of
// four sectors with the bit set, and a plain 0 is one sector.
constexpr std::uint16_t FLAG = 0x4000;
constexpr std::uint32_t POOL_SECTOR = 3000;
const std::string OVERFLOW = "  OVERFLOW ERROR: File not written\n";
const std::string SUCCESS_AND_CREDITS = "\nGame patched without errors ;)\n\nThanks to:\n - tester\n";

// Takes the id alone, so the last field expected of a written entry does not depend on how many
// bytes were written.
std::uint32_t sizeOf(std::uint32_t id) { return itemEntrySize(id); }

// Writes the patch, runs the program on it with the image path typed, and gives what it printed
// after its path prompt.
std::string patchImage(const TempDir& dir, std::vector<PatchItemSource> items, const std::string& image) {
  PatchSource source;
  source.author = "e2e";
  // SUCCESS_AND_CREDITS spells out this one credit, so the two must change together.
  source.credits = {"tester"};
  source.items = std::move(items);
  writeWholeFile(dir.path("fix.vt2"), buildPatch(source));
  ProgramRun run = runPatcher({programPath(dir.path("fix.vt2"))}, {typedLine(programPath(image))});
  EXPECT_TRUE(run.sawNotice) << run.output;
  // The five characters of "ISO: " are skipped. If the prompt never came, the whole output is
  // returned, so the failed comparison shows what the program said instead.
  std::size_t prompt = run.output.find("ISO: ");
  return prompt == std::string::npos ? run.output : run.output.substr(prompt + 5);
}

TEST(ApplyE2E, AMixedPatchRewritesMovesAndLinksFilesOfBothTables) {
  TempDir dir;
  // The pool's 19 means twenty sectors, 3000 to 3019. The other runs lie well below it, which
  // makes it plain from a sector number whether a file came from the pool or from a freed run.
  std::vector<TestEntry> root = {archiveEntry(),
                                 {TEST_POOL_ID, 0, 19, POOL_SECTOR, 777},
                                 {0x21, 0x11, FLAG | 3, 100, 1},
                                 {0x22, 0, 0, 120, 2},
                                 {0x23, 5, 1, 130, 3},
                                 {0x24, 6, FLAG | 2, 140, 4}};
  std::vector<TestEntry> archive = {{0x31, 1, 0, 30, 6}, {0x32, 2, 4, 40, 7}, {0x33, 3, 0, 50, 8}, {0x34, 4, 1, 60, 9}};
  std::string image = layDisc(dir, root, archive);
  // A file takes its length divided by 2048, rounded down, plus one sector. So x takes 2, f takes
  // 5 although 8192 bytes are exactly four sectors, g takes 7, y takes 3, h takes 2 and l takes 1.
  std::vector<unsigned char> x = patternBytes(3000, 0x81), f = patternBytes(8192, 0x82), g = patternBytes(12288, 0x83),
                             y = patternBytes(6000, 0x84), h = patternBytes(2048, 0x85), l = patternBytes(100, 0x86);
  // The items' order matters, since each one can use what earlier ones freed. y needs three
  // sectors, so it passes over the two at 102 and the one at 30 and takes 40 to 42 of the five
  // that 0x32 gave up. That leaves 102 for h and 30 for l.
  std::string output = patchImage(dir,
                                  {
                                      dataItem(0x21, x, 2),               // in place; leaves 2 sectors at 102
                                      dataItem(0x31, f, 0, ARCHIVE_ID),   // 5 sectors from the pool; frees 30
                                      dataItem(0x32, g, 1, ARCHIVE_ID),   // 7 from the pool; frees 5 at 40
                                      dataItem(0x22, y, 2),               // 3: the archive's region at 40
                                      dataItem(0x33, h, 0, ARCHIVE_ID),   // 2: the root's region at 102 comes first
                                      linkItem(0x23, 0x24),               // shares 0x24's run
                                      linkItem(0x34, 0x34, ARCHIVE_ID),   // onto itself
                                      dataItem(0x23, l),                  // fits the shared run, moves to 30
                                      dataItem(0x34, {}, 1, ARCHIVE_ID),  // zero length, in place
                                  },
                                  image);

  std::string expected;
  for (int k = 1; k <= 9; ++k) expected += progress(k, 9);
  EXPECT_EQ(output, expected + SUCCESS_AND_CREDITS + closingNotice());
  // The pool gave 5 + 7 = 12 of its twenty sectors, so it now starts at 3012 with eight left,
  // written as 7. The items' third argument shows in the flag: 2 turned it off for 0x21 and on for
  // 0x22. 0x23 keeps the 6 it took from 0x24 through the link, though its data moved away
  // afterwards.
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), (std::vector<TestEntry>{archiveEntry(),
                                                                            {TEST_POOL_ID, 0, 7, POOL_SECTOR + 12, 0},
                                                                            {0x21, 0x11, 1, 100, sizeOf(0x21)},
                                                                            {0x22, 0, FLAG | 2, 40, sizeOf(0x22)},
                                                                            {0x23, 6, 0, 30, sizeOf(0x23)},
                                                                            root[5]}));
  // The third argument 1 sets the flag on 0x32 and 0x34. The empty file still owns one sector, so
  // its count is 0 and it stays at 60.
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE),
            (std::vector<TestEntry>{{0x31, 1, 4, POOL_SECTOR, sizeOf(0x31)},
                                    {0x32, 2, FLAG | 6, POOL_SECTOR + 5, sizeOf(0x32)},
                                    {0x33, 3, 1, 102, sizeOf(0x33)},
                                    {0x34, 4, FLAG, 60, sizeOf(0x34)}}));
  EXPECT_TRUE(holdsFile(image, 100, x));
  EXPECT_TRUE(holdsFile(image, 102, h));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR, f));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR + 5, g));
  EXPECT_TRUE(holdsFile(image, 40, y));
  EXPECT_TRUE(holdsFile(image, 30, l));
  // 0x34 had two sectors, and both must be zero: the one it keeps for its empty content and the
  // one it gave up.
  EXPECT_TRUE(allZero(readRelativeSectors(image, 60, 2)));
  EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR + 12, 8)));  // the rest of the pool, cleared
  // What was freed and not used again: 43 and 44 are the tail of 0x32's old run after y, 50 is
  // 0x33's old sector and 120 is 0x22's.
  for (std::uint32_t old : {43u, 44u, 50u, 120u}) EXPECT_TRUE(allZero(readRelativeSectors(image, old, 1))) << old;
  EXPECT_TRUE(readsOwnBytes(image, root[4]));  // the linked file's old run is left alone
  EXPECT_TRUE(readsOwnBytes(image, root[5]));  // and the target keeps its bytes
}

TEST(ApplyE2E, OverflowsLeaveTheirFilesWholeAndTheRunSaysHowManyWereNotWritten) {
  TempDir dir;
  // 0x24 begins at the sector right after the pool's five, so a write running past the pool's end
  // would damage it and show up below.
  std::vector<TestEntry> root = {
      archiveEntry(),       {TEST_POOL_ID, 0, FLAG | 4, POOL_SECTOR, 9},  // five sectors, with a flag bit
      {0x21, 0, 2, 100, 1}, {0x22, 0, 0, 120, 2},
      {0x23, 0, 0, 130, 3}, {0x24, 0, 0, POOL_SECTOR + 5, 4}};
  std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 5}, {0x32, 0, 0, 40, 6}};
  std::string image = layDisc(dir, root, archive);
  std::vector<unsigned char> g = patternBytes(6144, 0x91), z = patternBytes(500, 0x92);
  // A file may not take the pool's last sector: 8192 bytes need exactly the five that are there
  // and are refused, while 6144 bytes need four and pass. 0x22 then needs two, but only single
  // sectors are left.
  std::string output = patchImage(dir,
                                  {
                                      dataItem(0x21, patternBytes(10240, 1)),                // 6 sectors: none
                                      dataItem(0x31, patternBytes(8192, 2), 0, ARCHIVE_ID),  // all 5: none
                                      dataItem(0x32, g, 0, ARCHIVE_ID),                      // 4: the pool keeps 1
                                      dataItem(0x22, patternBytes(2048, 3)),                 // 2: none
                                      dataItem(0x23, z),                                     // in place
                                  },
                                  image);

  // The overflow line follows the progress of its own item, here 1, 2 and 4, and the run still
  // goes on to item 5. The closing count of 3 is the number of those lines.
  EXPECT_EQ(output, progress(1, 5) + OVERFLOW + progress(2, 5) + OVERFLOW + progress(3, 5) + progress(4, 5) + OVERFLOW +
                        progress(5, 5) +
                        "\nGame patched with errors: 3 file(s) not written\n\nThanks to:\n - tester\n" +
                        closingNotice());
  std::vector<TestEntry> rootAfter = readTestTable(image, TEST_ROOT_SECTOR);
  // The pool keeps its flag bit while it shrinks to one sector at 3004. The entries of the files
  // that were not written stay equal to the old ones, last field included.
  EXPECT_EQ(rootAfter, (std::vector<TestEntry>{archiveEntry(),
                                               {TEST_POOL_ID, 0, FLAG, POOL_SECTOR + 4, 0},
                                               root[2],
                                               root[3],
                                               {0x23, 0, 0, 130, sizeOf(0x23)},
                                               root[5]}));
  EXPECT_EQ(readTestTable(image, ARCHIVE_TABLE),
            (std::vector<TestEntry>{archive[0], {0x32, 0, 3, POOL_SECTOR, sizeOf(0x32)}}));
  for (const TestEntry& kept : {root[2], root[3], root[5], archive[0]}) EXPECT_TRUE(readsOwnBytes(image, kept));
  EXPECT_TRUE(holdsFile(image, POOL_SECTOR, g));
  EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR + 4, 1)));
  EXPECT_TRUE(holdsFile(image, 130, z));
}

TEST(ApplyE2E, AMissingArchiveOrFileStopsWithoutTheSuccessLineAndWritesNothing) {
  struct Case {
    PatchItemSource stop;
    std::string message;
  } cases[] = {
      {dataItem(0x31, {1}, 0, 0xDEAD), "Unable to find the internal archive 0000DEAD in 2\n"},
      {dataItem(0xBEEF, {1}, 0, ARCHIVE_ID), "Unable to find the file 0000BEEF in 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    std::vector<TestEntry> root = {
        archiveEntry(), {TEST_POOL_ID, 0, 9, POOL_SECTOR, 0}, {0x21, 0, 0, 100, 1}, {0x22, 0, 0, 120, 2}};
    std::vector<TestEntry> archive = {{0x31, 0, 0, 30, 3}};
    std::string image = layDisc(dir, root, archive);
    ImageDigest before = imageDigest(image);
    std::vector<unsigned char> a = patternBytes(100, 0xA1), b = patternBytes(5000, 0xB1);
    // The two items before the stop could both be written, 0x21 in place and 0x31 with three
    // sectors from the pool, so an early write would change the digest.
    std::string output =
        patchImage(dir, {dataItem(0x21, a), dataItem(0x31, b, 0, ARCHIVE_ID), c.stop, dataItem(0x22, {7})}, image);

    // There is no progress for item 4: the run ends at the item it cannot find.
    EXPECT_EQ(output, progress(1, 4) + progress(2, 4) + progress(3, 4) + c.message + closingNotice());
    // The image is the one it was, pool included: neither the items before nor the pool's clear landed.
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));
  }
}

TEST(ApplyE2E, AnEmptyPatchClearsThePoolAndSucceeds) {
  TempDir dir;
  std::vector<TestEntry> root = {
      archiveEntry(), {TEST_POOL_ID, 0, 4, POOL_SECTOR, 5}, {0x21, 0, 0, POOL_SECTOR + 5, 1}};
  std::string image = layDisc(dir, root, {});
  // With no items there is no progress text at all, yet the success line and the credits still
  // appear.
  EXPECT_EQ(patchImage(dir, {}, image), SUCCESS_AND_CREDITS + closingNotice());
  EXPECT_TRUE(allZero(readRelativeSectors(image, POOL_SECTOR, 5)));
  EXPECT_TRUE(readsOwnBytes(image, root[2]));
  // Clearing the pool's sectors leaves its entry alone, even the 5 in its last field, which goes
  // to 0 in the tests where files take sectors from the pool.
  EXPECT_EQ(readTestTable(image, TEST_ROOT_SECTOR), root);
}

// What the program printed after its path prompt, into a terminal or into a pipe, for a file of
// `blocks` rewritten in place with `data`.
std::string runOn(bool terminal, std::uint16_t blocks, const std::vector<unsigned char>& data) {
  TempDir dir;
  std::string image = layDisc(dir, {{TEST_POOL_ID, 0, 19, POOL_SECTOR, 0}, {0x21, 0, blocks, 4000, 1}});
  PatchSource source;
  source.credits = {"tester"};
  source.items = {dataItem(0x21, data)};
  writeWholeFile(dir.path("fix.vt2"), buildPatch(source));
  ProgramInput input{typedLine(programPath(image))};
  input.terminal = terminal;
  ProgramRun run = runPatcher({programPath(dir.path("fix.vt2"))}, input);
  EXPECT_TRUE(run.sawNotice) << run.output;
  // Checked in both modes, so showing progress cannot come at the cost of the data.
  EXPECT_TRUE(holdsFile(image, 4000, data));
  std::size_t prompt = run.output.find("ISO: ");
  return prompt == std::string::npos ? run.output : run.output.substr(prompt + 5);
}

TEST(ApplyE2E, OnATerminalALongCommitShowsHowFarItsWritesAreAndElsewhereNothingChanges) {
  // A pseudo-terminal under Wine would be a console of Wine's own making.
  if (testingWindowsProgram()) GTEST_SKIP() << "a terminal of the host";
  // Only a probe for whether the host offers pseudo-terminals, closed at once. O_NOCTTY keeps it
  // from becoming the test process's controlling terminal.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminals here";
  close(terminal);
  const std::string after = SUCCESS_AND_CREDITS + closingNotice();
  // 8 MiB written: 5 MiB of data and the old run's other 3 MiB cleared; and two sectors.
  const std::vector<unsigned char> large = patternBytes(5 << 20, 0x91), small = patternBytes(3000, 0x92);
  // 4095 stands for 4096 sectors of 2048 bytes, which is 8 MiB, and it stays below the flag bit.
  // The large write into a pipe and the small one on a terminal must both print no writing steps,
  // so it takes a terminal and a long commit together.
  EXPECT_EQ(runOn(false, 4095, large), progress(1, 1) + after);
  EXPECT_EQ(runOn(true, 1, small), progress(1, 1) + after);
  std::string shown = runOn(true, 4095, large);
  // Must be an ASSERT: the lengths subtracted below are unsigned and would wrap if the output were
  // shorter than its expected start and end.
  ASSERT_TRUE(shown.starts_with(progress(1, 1)) && shown.ends_with(after)) << shown;
  // Each "\rWriting NNN%" covers the "\rPatching   1/  1" before it, and the percentages rise to 100.
  std::string writing = shown.substr(progress(1, 1).size(), shown.size() - progress(1, 1).size() - after.size());
  // Starting at -1 lets a first step of 0% pass the strict comparison. Were no steps printed, last
  // would stay -1 and fail the check for 100.
  int last = -1, steps = 0;
  // Each step is 17 characters: 9 for "\rWriting ", 3 for the number, 5 for the percent sign and
  // its four spaces. That is also the length of "\rPatching   1/  1", so no remains of it stay
  // visible.
  for (std::size_t at = 0; at < writing.size(); at += 17, ++steps) {
    std::string step = writing.substr(at, 17);
    ASSERT_EQ(step.substr(0, 9), "\rWriting ") << writing;
    ASSERT_EQ(step.substr(12), "%    ") << writing;
    // The number is padded to three places, and stoi skips the leading spaces.
    int percent = std::stoi(step.substr(9, 3));
    EXPECT_GT(percent, last);
    last = percent;
  }
  EXPECT_EQ(last, 100);
  // Two steps at least, so a lone jump to 100% does not count as showing how far the writes are.
  EXPECT_GE(steps, 2);
}

}  // namespace
