// End to end: the patcher with a patch whose items know their files. Its second run says that the
// patch is already applied; a file of another version, in the root table or an archive, stops it
// with the file's id before anything is written. Also under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/apply_fixture.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

// The third number is a sector count less one: file 0x22 has 1 sector at 120, and the pool has 10
// at 3000.
const std::vector<TestEntry> ROOT = {
    archiveEntry(), {0x21, 0, 1, 100, 1}, {0x22, 0, 0, 120, 2}, {TEST_POOL_ID, 0, 9, 3000, 0}};
const std::vector<TestEntry> ARCHIVE = {{0x31, 0, 0, 700, 3}};

std::string writeIdentityPatch(const TempDir& dir, const std::string& image) {
  PatchSource source;
  source.author = "e2e";
  // 5000 bytes need 3 sectors of 2048, so 0x22 outgrows its single one, while 0x21 still fits its
  // two. The last item names the archive that holds 0x31.
  source.items = {dataItem(0x21, patternBytes(100, 0x71)), dataItem(0x22, patternBytes(5000, 0x72)),
                  dataItem(0x31, patternBytes(10, 0x73), 0, TEST_ARCHIVE_ID)};
  // Identities come from the image as it is now, so this must run before the image is patched or
  // altered, and before buildPatch lays the items out.
  giveIdentities(&source, image);
  std::string path = dir.path("fix.vt2");
  writeWholeFile(path, buildPatch(source));
  return path;
}

std::string afterPrompt(const std::string& patch, const std::string& image) {
  ProgramRun run = runPatcher({programPath(patch)}, {typedLine(programPath(image))});
  EXPECT_TRUE(run.sawNotice) << run.output;
  std::size_t prompt = run.output.find("ISO: ");
  // Skips the 5 characters of "ISO: ". With no prompt the whole output is returned, so a failed
  // comparison shows what was printed instead.
  return prompt == std::string::npos ? run.output : run.output.substr(prompt + 5);
}

const std::string ALL = progress(1, 3) + progress(2, 3) + progress(3, 3);

TEST(IdentityE2E, TheSecondRunSaysThePatchIsAlreadyAppliedAndChangesNothing) {
  TempDir dir;
  std::string image = layDisc(dir, ROOT, ARCHIVE);
  std::string patch = writeIdentityPatch(dir, image);
  EXPECT_EQ(afterPrompt(patch, image), ALL + "\nGame patched without errors ;)\n\nThanks to:\n" + closingNotice());
  const ImageDigest patched = imageDigest(image);
  // The same patch file again, its identities still those of the unpatched files. All three items
  // are counted through before the verdict.
  EXPECT_EQ(afterPrompt(patch, image),
            ALL + "\nThis patch is already applied to the ISO: nothing was changed\n\nThanks to:\n" + closingNotice());
  EXPECT_EQ(imageDigest(image), patched);
}

TEST(IdentityE2E, AFileOfAnotherVersionStopsTheRunWithItsId) {
  struct Case {
    TestEntry changed;
    std::string shown;
  } cases[] = {
      {ROOT[2],
       progress(1, 3) + progress(2, 3) + "The file 00000022 of the ISO is not the one this patch was made for\n"},
      {ARCHIVE[0], ALL + "The file 00000031 of archive 0000A1C0 of the ISO is not the one this patch was made for\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed.id);
    TempDir dir;
    std::string image = layDisc(dir, ROOT, ARCHIVE);
    std::string patch = writeIdentityPatch(dir, image);
    // Must follow writeIdentityPatch, or the identities would be taken from the changed bytes and
    // match.
    fillRun(image, c.changed, 0xEE);
    const ImageDigest before = imageDigest(image);
    EXPECT_EQ(afterPrompt(patch, image), c.shown + closingNotice());
    // Progress lines were already shown, yet not even the items before the refused one may have
    // reached the image.
    EXPECT_EQ(imageDigest(image), before);
  }
}

}  // namespace
