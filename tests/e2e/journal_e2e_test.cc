// End to end: what the real program does with an undo journal it finds beside the image, and with
// what else may lie around it: a second run on the image, another path to it, a name that is taken
// or cannot be made. The journal is left by a commit that this test cuts off in a child of its own,
// as a crash would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "image/staged_image.h"
#include "patch/patch_writer.h"
#include "support/commit_crash.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

const std::vector<TestEntry> ROOT = {{0x21, 0, 1, 100, 1}, {0x22, 0, 0, 120, 2}, {0x10303F6F, 0, 9, 3000, 0}};

std::string layDisc(const TempDir& dir, const std::string& name) {
  std::string path = dir.path(name);
  createSparseImage(path);
  fillSeededRuns(path, ROOT);
  writeTestTable(path, TEST_ROOT_SECTOR, ROOT);
  return path;
}

// New bytes over the runs of both files, committed in a child that ends right after the first
// range reached the image (the journal's header, two records and its completion come first).
void leaveJournal(const std::string& image) {
  std::vector<unsigned char> first = patternBytes(4096, 0x71), second = patternBytes(2048, 0x72);
  int exitCode = 0;
  outputOfChild(
      [&] {
        StagedFile staged;
        openStaged(&staged, image);
        stageReference(&staged.image, relativeByte(100), first.data(), first.size());
        stageReference(&staged.image, relativeByte(120), second.data(), second.size());
        crashAtCommitWrite(5);
        commitStaged(&staged);
      },
      &exitCode);
  ASSERT_EQ(exitCode, CRASH_EXIT_CODE);
  ASSERT_TRUE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

std::string afterPrompt(const ProgramRun& run) {
  EXPECT_TRUE(run.sawNotice) << run.output;
  std::size_t prompt = run.output.find("ISO: ");
  return prompt == std::string::npos ? run.output : run.output.substr(prompt + 5);
}

// Runs the program with a patch of one in-place item and gives what it printed after its prompt.
std::string patchImage(const TempDir& dir, const std::string& image, const std::function<void()>& whileIdling = {},
                       const std::vector<std::string>& environment = {}) {
  PatchSource source;
  source.author = "e2e";
  source.items.push_back({0x22, 0, 0, 9, 0, patternBytes(100, 0x73)});
  writeWholeFile(dir.path("fix.vt2"), buildPatch(source));
  ProgramInput input;
  input.text = typedLine(programPath(image));
  input.whileIdling = whileIdling;
  input.environment = environment;
  return afterPrompt(runPatcher({programPath(dir.path("fix.vt2"))}, input));
}

const std::string PATCHED = "\rPatching   1/  1\nGame patched without errors ;)\n\nThanks to:\n";

TEST(JournalE2E, ACutOffRunIsUndoneThenThePatchIsAppliedAsUsual) {
  TempDir dir;
  std::string untouched = layDisc(dir, "untouched.iso");
  patchImage(dir, untouched);
  const ImageDigest patched = imageDigest(untouched);

  std::string image = layDisc(dir, "game.iso");
  leaveJournal(image);
  EXPECT_EQ(patchImage(dir, image), std::string(RUN_UNDONE) + "\rPatching   1/  1\nGame patched without errors ;)\n" +
                                        "\nThanks to:\n" + closingNotice());
  EXPECT_EQ(imageDigest(image), patched);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(JournalE2E, AJournalOfAnotherImageStopsTheRunBeforeAnythingIsWritten) {
  TempDir dir;
  std::string cutOff = layDisc(dir, "cut.iso");
  leaveJournal(cutOff);
  std::string image = layDisc(dir, "game.iso");
  writeBytesAt(image, 4096, patternBytes(10, 0x74));  // where no run writes: another image
  std::filesystem::rename(cutOff + JOURNAL_SUFFIX, image + JOURNAL_SUFFIX);
  const ImageDigest before = imageDigest(image);
  const std::vector<unsigned char> journal = readWholeFile(image + JOURNAL_SUFFIX);

  EXPECT_EQ(patchImage(dir, image),
            "The undo journal " + programPath(image) + ".vt2undo does not match the ISO\n" + closingNotice());
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_EQ(readWholeFile(image + JOURNAL_SUFFIX), journal);
}

// A patch of one other file, as a second window would apply it; gives what it printed after its prompt.
std::string patchOtherFile(const TempDir& dir, const std::string& image) {
  PatchSource other;
  other.author = "second";
  other.items.push_back({0x21, 0, 0, 9, 0, patternBytes(3000, 0x75)});
  writeWholeFile(dir.path("other.vt2"), buildPatch(other));
  return afterPrompt(runPatcher({programPath(dir.path("other.vt2"))}, {typedLine(programPath(image))}));
}

TEST(JournalE2E, ASecondWindowPatchesTheImageWhileTheFirstIdles) {
  TempDir dir;
  std::string reference = layDisc(dir, "reference.iso");
  patchImage(dir, reference);
  const ImageDigest firstPatched = imageDigest(reference);
  patchOtherFile(dir, reference);
  const ImageDigest bothPatched = imageDigest(reference);
  ASSERT_NE(firstPatched, bothPatched);

  std::string image = layDisc(dir, "game.iso");
  std::string second;
  ImageDigest beforeSecond;
  // The first run patches the image and idles, its window still open; a second one starts then.
  std::string first = patchImage(dir, image, [&] {
    beforeSecond = imageDigest(image);
    second = patchOtherFile(dir, image);
  });
  EXPECT_EQ(first, PATCHED + closingNotice());
  EXPECT_EQ(second, PATCHED + closingNotice());
  EXPECT_EQ(beforeSecond, firstPatched);
  EXPECT_EQ(imageDigest(image), bothPatched);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(JournalE2E, ASecondRunWhileTheFirstIsStillPatchingWritesNothing) {
  TempDir dir;
  std::string reference = layDisc(dir, "reference.iso");
  patchImage(dir, reference);
  const ImageDigest patched = imageDigest(reference);

  // The same item many times over: its progress alone fills the pipe many times, so the first run
  // waits on its output in the middle of its plan, holding the image, until it is read again.
  PatchSource many;
  many.author = "e2e";
  for (int k = 0; k < 30000; ++k) many.items.push_back({0x22, 0, 0, 9, 0, patternBytes(100, 0x73)});
  writeWholeFile(dir.path("many.vt2"), buildPatch(many));
  std::string image = layDisc(dir, "game.iso");
  const ImageDigest before = imageDigest(image);
  std::string second;
  ImageDigest whileFirstRuns;
  ProgramInput input;
  input.text = typedLine(programPath(image));
  input.shownText = "Patching";
  input.whileShown = [&] {
    second = patchOtherFile(dir, image);
    whileFirstRuns = imageDigest(image);
  };
  std::string first = afterPrompt(runPatcher({programPath(dir.path("many.vt2"))}, input));
  EXPECT_EQ(second, "The ISO is in use by another program\n" + closingNotice());
  EXPECT_EQ(whileFirstRuns, before);
  EXPECT_TRUE(first.ends_with("\nGame patched without errors ;)\n\nThanks to:\n" + closingNotice()))
      << first.substr(first.size() - std::min<std::size_t>(first.size(), 400));
  EXPECT_EQ(imageDigest(image), patched);
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
}

TEST(JournalE2E, ACutOffRunIsUndoneThroughAnyPathToTheImage) {
  if (testingWindowsProgram()) GTEST_SKIP() << "symlinks made on the host are not Windows links";
  TempDir dir;
  std::string reference = layDisc(dir, "reference.iso");
  patchImage(dir, reference);
  std::string image = layDisc(dir, "game.iso");
  leaveJournal(image);
  std::filesystem::create_directory(dir.path("shortcuts"));
  std::string link = dir.path("shortcuts/game.iso");
  std::filesystem::create_symlink(image, link);
  EXPECT_EQ(patchImage(dir, link), RUN_UNDONE + PATCHED + closingNotice());
  EXPECT_EQ(imageDigest(image), imageDigest(reference));
  EXPECT_FALSE(std::filesystem::exists(image + JOURNAL_SUFFIX));
  EXPECT_FALSE(std::filesystem::exists(link + JOURNAL_SUFFIX));
}

TEST(JournalE2E, SomethingElseAtTheJournalsNameStopsTheRunWithoutWaiting) {
  struct Case {
    const char* name;
    bool onWindows;
  } cases[] = {{"a folder", true}, {"a FIFO", false}, {"a dangling symlink", false}};
  for (const Case& c : cases) {
    if (testingWindowsProgram() && !c.onWindows) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = layDisc(dir, "game.iso");
    std::string journal = image + JOURNAL_SUFFIX;
    if (c.name[2] == 'f')
      std::filesystem::create_directory(journal);
    else if (c.name[2] == 'F')
      ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink(dir.path("elsewhere"), journal);
    const ImageDigest before = imageDigest(image);
    EXPECT_EQ(patchImage(dir, image),
              "The undo journal " + programPath(journal) + " is not a file this program made\n" + closingNotice());
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere")));
  }
}

TEST(JournalE2E, AnImageWhoseJournalNameIsTooLongIsLeftAsItWas) {
  if (testingWindowsProgram()) GTEST_SKIP() << "the host's limit on a name is not Windows'";
  TempDir dir;
  std::string image = layDisc(dir, std::string(250, 'g') + ".iso");
  const ImageDigest before = imageDigest(image);
  EXPECT_EQ(patchImage(dir, image),
            "\rPatching   1/  1Unable to write the undo journal " + image + JOURNAL_SUFFIX + "\n" + closingNotice());
  EXPECT_EQ(imageDigest(image), before);
}

}  // namespace

namespace {

TEST(JournalE2E, TheSuccessLineComesOnlyWhenTheJournalCannotComeBackComplete) {
  if (testingWindowsProgram() || folderSyncFailure().empty()) GTEST_SKIP() << "the sync failure is loaded on Linux";
  TempDir dir;
  std::string image = layDisc(dir, "game.iso"), journal = image + JOURNAL_SUFFIX;
  // The folder's sync fails after the journal's removal: the journal was marked unfinished first.
  EXPECT_EQ(patchImage(dir, image, {}, folderSyncFailure()), PATCHED + closingNotice());
  const ImageDigest patched = imageDigest(image);
  // A power cut brings the journal back: the next run removes it and leaves the patched image alone.
  ASSERT_TRUE(std::filesystem::exists(journal + ".unsynced"));
  std::filesystem::rename(journal + ".unsynced", journal);
  EXPECT_EQ(patchImage(dir, image), PATCHED + closingNotice());
  EXPECT_EQ(imageDigest(image), patched);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
