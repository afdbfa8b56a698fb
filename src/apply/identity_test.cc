// Tests of a run with item identities: on the patch's source image it is the run without them; on
// an image that holds the patch already it changes not a byte; a patched file of another version
// stops it before anything is written; a file the patch does not touch may differ. And the result a
// data item's identity promises is what every road leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apply/item_apply.h"
#include "dialogue/dialogue.h"
#include "halt/halt.h"
#include "image/staged_image.h"
#include "patch/patch_writer.h"
#include "support/apply_fixture.h"
#include "support/failing_reads.h"
#include "support/sparse_image.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint32_t POOL_SECTOR = 2000;

// Files in place, one that grows into a region another one freed, one that grows into the pool, an
// archive's file, a link, and a file changed twice.
const std::vector<TestEntry> ROOT = {archiveEntry(),
                                     {0x21, 0, 3, 100, 1},
                                     {0x22, 0, 0, 200, 2},
                                     {0x23, 0, 1, 300, 3},
                                     {0x24, 0, 0, 400, 4},
                                     {0x25, 0, 0, 500, 5},
                                     {TEST_POOL_ID, 0, 30, POOL_SECTOR, 0}};
const std::vector<TestEntry> ARCHIVE = {{0x31, 0, 0, 700, 6}, {0x32, 0, 1, 710, 7}};

PatchSource identityPatch() {
  PatchSource source;
  source.items = {dataItem(0x21, patternBytes(100, 0xA1)),                       // in place, leaves three sectors
                  dataItem(0x22, patternBytes(5000, 0xA2)),                      // grows into them
                  dataItem(0x23, patternBytes(9000, 0xA3), 2),                   // grows into the pool, flagged
                  dataItem(0x31, patternBytes(3000, 0xA4), 0, TEST_ARCHIVE_ID),  // an archive's, into a region
                  linkItem(0x24, 0x21),                                          // shares the first file's run
                  dataItem(0x25, patternBytes(10, 0xA5)),
                  dataItem(0x25, patternBytes(20, 0xA6))};  // the same file, again
  return source;
}

const std::string RETURNED = "<<returned>>";

// Applies the patch in a child that reports what applyItems gave, and gives what it printed.
std::string applyPatch(const PatchSource& source, const std::string& image) {
  std::vector<unsigned char> bytes = layOutPatch(source);
  return outputOfRun([&] {
    PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
    std::FILE* file = std::fopen(image.c_str(), "r+b");
    ASSERT_TRUE(file);
    AppliedRun run = applyItems(patch, file, image.c_str());
    std::printf("<<%d skipped%s>>%s", static_cast<int>(run.alreadyApplied),
                run.changedNothing ? ", nothing changed" : "", RETURNED.c_str());
  });
}

std::string progressOf(int count) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += progress(k, count);
  return text;
}

TEST(IdentityRun, EveryRoadLeavesTheResultThatADataItemPromises) {
  TempDir dir;
  std::string image = layDisc(dir, ROOT, ARCHIVE);
  PatchSource source = identityPatch();
  RunPlan plan = planWithDigests(source, image, IDENTITY_XXH3_128);
  ASSERT_EQ(plan.outcomes.size(), source.items.size());
  std::vector<ItemRoad> roads;
  for (std::size_t k = 0; k < source.items.size(); ++k) {
    SCOPED_TRACE(k);
    const PatchItemSource& item = source.items[k];
    roads.push_back(plan.outcomes[k].road);
    if (item.linkId != 0) {
      EXPECT_EQ(plan.outcomes[k].after, plan.outcomes[0].after);  // the target's file, as it was left
    } else {
      EXPECT_EQ(plan.outcomes[k].after,
                dataFileDigest(item.data.data(), static_cast<std::uint32_t>(item.data.size()), item.entrySize));
      EXPECT_NE(plan.outcomes[k].before, plan.outcomes[k].after);
    }
  }
  EXPECT_EQ(roads, (std::vector<ItemRoad>{ItemRoad::inPlace, ItemRoad::region, ItemRoad::pool, ItemRoad::region,
                                          ItemRoad::link, ItemRoad::inPlace, ItemRoad::inPlace}));
}

TEST(IdentityRun, ASecondRunOfThePatchChangesNotAByte) {
  for (std::uint8_t algorithm : {IDENTITY_XXH3_128, IDENTITY_XXH3_128_ENTRY}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    TempDir plain, dir;
    std::string reference = layDisc(plain, ROOT, ARCHIVE);
    std::string image = layDisc(dir, ROOT, ARCHIVE);
    PatchSource source = identityPatch();
    giveIdentities(&source, image, algorithm);
    // On its source image a patch with identities does what it does without them.
    EXPECT_EQ(applyPatch(identityPatch(), reference), progressOf(7) + "<<0 skipped>>" + RETURNED);
    EXPECT_EQ(applyPatch(source, image), progressOf(7) + "<<0 skipped>>" + RETURNED);
    const ImageDigest patched = imageDigest(image);
    EXPECT_EQ(patched, imageDigest(reference));
    // Applied again: every item finds its result (the file changed twice finds the second one first).
    EXPECT_EQ(applyPatch(source, image), progressOf(7) + "<<7 skipped, nothing changed>>" + RETURNED);
    EXPECT_EQ(imageDigest(image), patched);
    // The patch without identities, applied again, does change the image: the moved file stays in
    // place this time and loses its flag.
    applyPatch(identityPatch(), reference);
    EXPECT_NE(imageDigest(reference), patched);
  }
}

TEST(IdentityRun, AnItemThatWouldNotLeaveItsResultStopsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<PatchItemSource> items;
    int changedData;  // the item whose data change after its identity was made, or -1
    int changedFile;  // the entry of ROOT whose run changes on the image, or -1
    std::string message;
  } cases[] = {
      {"a link whose target is another file on this image",
       {dataItem(0x21, patternBytes(100, 0xA1)), linkItem(0x24, 0x25)},
       -1,
       5,
       "The patch would not leave the file 00000024 of the ISO as it was made to\n"},
      // Algorithm 2 covers the aux an item finds, so the patch check cannot tell these data.
      {"a data byte changed on the way",
       {dataItem(0x21, patternBytes(100, 0xA1)), dataItem(0x22, patternBytes(5000, 0xA2))},
       1,
       -1,
       "The patch would not leave the file 00000022 of the ISO as it was made to\n"},
      {"an archive's file",
       {dataItem(0x21, patternBytes(100, 0xA1)), dataItem(0x31, patternBytes(3000, 0xA4), 0, TEST_ARCHIVE_ID)},
       1,
       -1,
       "The patch would not leave the file 00000031 of archive 0000A1C0 of the ISO as it was made to\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = layDisc(dir, ROOT, ARCHIVE);
    PatchSource patch;
    patch.items = c.items;
    giveIdentities(&patch, image);
    if (c.changedData >= 0) patch.items[c.changedData].data[10] ^= 0x01;
    if (c.changedFile >= 0) fillRun(image, ROOT[c.changedFile], 0xEE);
    const ImageDigest before = imageDigest(image);
    EXPECT_EQ(applyPatch(patch, image), progressOf(2) + c.message + STOPPED);
    EXPECT_EQ(imageDigest(image), before);
  }
}

// A file's run that the disc cannot read says nothing of the file: the run stops on the read, named
// as such, not on a file the patch was not made for (nor would it leave the file otherwise).
TEST(IdentityRun, AReadThatFailsStopsTheRunAsARead) {
  TempDir dir;
  std::string image = layDisc(dir, ROOT, ARCHIVE);
  PatchSource source;
  source.items = {dataItem(0x21, patternBytes(100, 0xA1)), dataItem(0x22, patternBytes(5000, 0xA2))};
  giveIdentities(&source, image);
  std::vector<unsigned char> bytes = layOutPatch(source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  struct Case {
    const char* name;
    std::uint64_t failFrom;  // every read from this byte on fails
    std::int32_t item;
  } cases[] = {
      {"the first file's run", relativeByte(0), 0},
      {"the second file's run", relativeByte(200), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = openWithFailingReads(image, c.failFrom);
    ASSERT_TRUE(file);
    StagedImage staged;
    stageImage(&staged, file, image.c_str());
    staged.messages = stdout;
    RunPlan plan;
    plan.showProgress = false;
    EXPECT_THROW(planItems(patch, &staged, &plan), RunStop);
    releaseStagedImage(&staged);
    std::fclose(file);
    ASSERT_TRUE(plan.stopped);
    EXPECT_EQ(plan.stop.kind, StopKind::imageUnreadable);
    EXPECT_EQ(plan.stop.message, "Unable to read the ISO: Input/output error\n");
    EXPECT_EQ(plan.stop.item, c.item);
    ASSERT_EQ(plan.outcomes.size(), static_cast<std::size_t>(c.item + 1));
    EXPECT_EQ(plan.outcomes.back().road, ItemRoad::unreadableImage);
  }
}

TEST(IdentityRun, APatchedFileOfAnotherVersionStopsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    TestEntry changed;  // its run gets other bytes
    bool archive;
    std::string message;
    int item;  // the item that stops, from 1
  } cases[] = {
      {"a root-table file", ROOT[3], false, "The file 00000023 of the ISO is not the one this patch was made for\n", 3},
      {"an archive's file", ARCHIVE[0], true,
       "The file 00000031 of archive 0000A1C0 of the ISO is not the one this patch was made for\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = layDisc(dir, ROOT, ARCHIVE);
    PatchSource source = identityPatch();
    giveIdentities(&source, image);
    fillRun(image, c.changed, 0xEE);  // another version of the file
    const ImageDigest before = imageDigest(image);
    std::string shown;
    for (int k = 1; k <= c.item; ++k) shown += progress(k, 7);
    EXPECT_EQ(applyPatch(source, image), shown + c.message + STOPPED);
    EXPECT_EQ(imageDigest(image), before);
  }
}

TEST(IdentityRun, AFileThePatchDoesNotTouchMayDiffer) {
  TempDir dir, plain;
  std::vector<TestEntry> root = ROOT;
  root.insert(root.end() - 1, TestEntry{0x26, 0, 0, 600, 8});  // a file no item names
  std::string image = layDisc(dir, root, ARCHIVE);
  std::string reference = layDisc(plain, root, ARCHIVE);
  PatchSource source = identityPatch();
  giveIdentities(&source, image);
  fillRun(image, root[6], 0xEE);
  fillRun(reference, root[6], 0xEE);
  EXPECT_EQ(applyPatch(source, image), progressOf(7) + "<<0 skipped>>" + RETURNED);
  applyPatch(identityPatch(), reference);
  EXPECT_EQ(imageDigest(image), imageDigest(reference));
}

}  // namespace
