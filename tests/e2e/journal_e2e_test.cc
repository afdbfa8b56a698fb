// End to end: what the real program does with an undo journal it finds beside the image. The
// journal is left by a commit that this test cuts off in a child of its own, as a crash would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/staged_image.h"
#include "image/undo_journal.h"
#include "patch/patch_writer.h"
#include "support/commit_crash.h"
#include "support/halt_capture.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/staged_file.h"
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

// Runs the program with a patch of one in-place item and gives what it printed after its prompt.
std::string patchImage(const TempDir& dir, const std::string& image) {
  PatchSource source;
  source.author = "e2e";
  source.items.push_back({0x22, 0, 0, 9, 0, patternBytes(100, 0x73)});
  writeWholeFile(dir.path("fix.vt2"), buildPatch(source));
  ProgramRun run = runPatcher({programPath(dir.path("fix.vt2"))}, {typedLine(programPath(image))});
  EXPECT_TRUE(run.sawNotice) << run.output;
  std::size_t prompt = run.output.find("ISO: ");
  return prompt == std::string::npos ? run.output : run.output.substr(prompt + 5);
}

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

}  // namespace
