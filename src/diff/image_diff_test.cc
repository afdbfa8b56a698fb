// The patch made from two images, in process: applied to the original it leaves every file as the
// modified image holds it, and it knows the original (once applied it is applied); what no patch can
// say is refused, every case at once; the data are read into the patch only as they were compared.
#include "diff/diff_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/diff_world.h"

namespace {

// A file held open for the length of a test.
struct OpenFile {
  std::FILE* file;
  OpenFile(const std::string& path, const char* mode) : file(std::fopen(path.c_str(), mode)) {}
  ~OpenFile() {
    if (file) std::fclose(file);
  }
};

// The patch that turns `original` into `modified`, made as vt2tool diff makes it. The plan behind
// it says nothing: `said` gets whatever it printed.
DiffPatch makePatch(const std::string& original, const std::string& modified, std::string* said = nullptr) {
  DiffPatch patch;
  patch.source.author = "Diff";
  patch.source.revision = 2;
  OpenFile after(modified, "rb");
  std::FILE* messages = std::tmpfile();
  {
    RunSession run;
    run.file = std::fopen(original.c_str(), "rb");
    run.imagePath = original.c_str();
    run.messages = messages;
    makeDiffPatch({original, run.file}, {modified, after.file}, &run, &patch);
  }
  std::string text(static_cast<std::size_t>(std::ftell(messages)), '\0');
  std::rewind(messages);
  if (!text.empty() && std::fread(text.data(), text.size(), 1, messages) != 1) text = "(unreadable)";
  std::fclose(messages);
  if (said) *said = text;
  return patch;
}

// A patch's bytes (descrambled) run on the image at `path` as the patcher runs them, written when
// `write`; gives the run's verdict.
RunVerdict runPatch(std::vector<unsigned char> bytes, const std::string& path, bool write) {
  RunSession run;
  run.file = std::fopen(path.c_str(), write ? "r+b" : "rb");
  run.imagePath = path.c_str();
  run.messages = nullptr;
  run.mode = write ? RunMode::onImage : RunMode::dryRun;
  run.planning.showProgress = false;
  run.patches.assign(1, RunPatch{});
  run.patches[0].patch = {bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  if (prepareRun(&run) && write) commitRun(&run, {});
  RunVerdict verdict = runVerdict(run);
  releaseStagedImage(&run.image);
  run.patches[0].patch = PatchBuffer{};  // lent
  return verdict;
}

// The image of `world` laid out as `name` and patched, in place, by a patch of `items`.
std::string layPatched(const TempDir& dir, const std::string& name, const World& world,
                       std::vector<PatchItemSource> items) {
  std::string path = lay(dir, name, world);
  PatchSource known;
  known.author = "Known";
  known.revision = 1;
  known.items = std::move(items);
  RunVerdict made = runPatch(layOutPatch(known), path, true);
  EXPECT_NE(made.road, RunRoad::stopped) << made.stop.message;
  EXPECT_EQ(made.notWritten, 0);
  return path;
}

// The patch made from two images, applied to the original: every file as the modified image has
// it, and the patch knows the original: once applied it is applied.
void expectRoundTrip(const std::string& original, const std::string& modified, const std::string& what) {
  DiffPatch patch = makePatch(original, modified);
  ASSERT_EQ(patch.end, DiffEnd::made) << what << "\n" << patch.message;
  RunVerdict applied = runPatch(patch.bytes, original, true);
  ASSERT_NE(applied.road, RunRoad::stopped) << what << "\n" << applied.stop.message;
  EXPECT_EQ(applied.notWritten, 0) << what;
  EXPECT_EQ(differingFiles(original, modified), std::vector<std::string>{}) << what;
  RunVerdict again = runPatch(patch.bytes, original, false);
  EXPECT_EQ(again.alreadyApplied, static_cast<std::int32_t>(patch.source.items.size())) << what;
}

void expectRoundTrip(const World& before, const World& after, const std::string& what) {
  TempDir dir;
  expectRoundTrip(lay(dir, "original.iso", before), lay(dir, "modified.iso", after), what);
}

}  // namespace

TEST(DiffPatch, OfAWorldPatchedByAKnownPatchGivesItsFilesBack) {
  TempDir dir;
  World world;
  // The modified image is the original patched: a data item in place, one into the pool, a link.
  std::string original = lay(dir, "original.iso", world),
              modified = layPatched(dir, "modified.iso", world,
                                    {{0x1000, 0, 0, 900, 0, patternBytes(900, 0x41), {}},
                                     {0x2002, ARCHIVE_ID, 0, 7000, 1, patternBytes(7000, 0x42), {}},
                                     {0x2003, ARCHIVE_ID, 0x2001, 0, 0, {}, {}}});

  DiffPatch patch = makePatch(original, modified);
  ASSERT_EQ(patch.end, DiffEnd::made) << patch.message;
  EXPECT_EQ(patch.diff.changedFiles, 2u);
  EXPECT_EQ(patch.moved, 1u);
  EXPECT_EQ(patch.diff.linkedFiles, 1u);
  std::string result = lay(dir, "result.iso", world);
  ASSERT_NE(runPatch(patch.bytes, result, true).road, RunRoad::stopped);
  EXPECT_EQ(differingFiles(result, modified), std::vector<std::string>{});
  EXPECT_EQ(differingFiles(result, original).size(), 3u);
}

TEST(DiffPatch, AppliedToTheOriginalLeavesEveryFileAsTheModifiedImageHasIt) {
  struct Case {
    const char* what;
    std::function<void(World*)> change;
    std::function<void(World*)> both = [](World*) {};  // the original too, before the change
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [](World* w) { w->rewrite(0x1000, 600, 0x51); }},
      {"grows into the pool", [](World* w) { w->rewrite(0x1001, 9000, 0x52, 300); }},
      {"shrinks", [](World* w) { w->rewrite(0x1001, 100, 0x53); }},
      {"grows into the sectors another frees",
       [](World* w) {
         w->rewrite(0x3002, 100, 0x54);
         w->rewrite(0x3000, 5000, 0x55, 71);
       }},
      {"full to its last byte", [](World* w) { w->rewrite(0x3000, 2048, 0x56); }},
      {"ends in zeros",
       [](World* w) {
         w->rewrite(0x3000, 2048, 0x57);
         w->writes.push_back({64, std::vector<unsigned char>(2048 - 1500)});
         w->writes.back().second.insert(w->writes.back().second.begin(), 1500, 0x5A);
       }},
      {"only its flag changes", [](World* w) { w->entry(0x3001)->blocks |= 0x4000; }},
      {"an archive file grows and takes the flag",
       [](World* w) {
         w->entry(0x2002)->blocks = 0x4000;
         w->rewrite(0x2002, 3000, 0x58, 500);
       }},
      {"an archive file inside the archive's run changes", [](World* w) { w->rewrite(0x2001, 40, 0x59); }},
      {"a link in the archive",
       [](World* w) {
         *w->entry(0x2003) = {0x2003, 0x20, 0, 41, 7};
       }},
      {"a link to a rewritten file",
       [](World* w) {
         w->rewrite(0x1000, 600, 0x5B);
         *w->entry(0x3001) = {0x3001, 1, 0, 16, 600};
       }},
      {"two files that shared their sectors part", [](World* w) { w->rewrite(0x3001, 300, 0x5C, 200); },
       [](World* w) {
         *w->entry(0x3001) = {0x3001, 3, 0, 64, 5};
       }},
      {"two files swap places, their bytes where they were",
       [](World* w) {
         *w->entry(0x3000) = {0x3000, 3, 0, 65, 6};
         *w->entry(0x3001) = {0x3001, 3, 0, 64, 5};
       },
       [](World* w) {
         w->writes.push_back({64, patternBytes(5, 0xA1)});
         w->writes.push_back({65, patternBytes(6, 0xA2)});
       }},
      {"many at once",
       [](World* w) {
         w->rewrite(0x1001, 9000, 0x5D, 300);
         w->rewrite(0x3002, 100, 0x5E);
         w->rewrite(0x3000, 5000, 0x5F, 71);
         *w->entry(0x2003) = {0x2003, 0x20, 0, 41, 7};
       }},
  };
  for (const Case& c : cases) {
    World before;
    c.both(&before);
    World after = before;
    c.change(&after);
    expectRoundTrip(before, after, c.what);
  }
}

// A file read in several pieces: its data, and where they end, come from more than one read.
TEST(DiffPatch, CarriesAFileLargerThanOneReadWhole) {
  static constexpr std::size_t LENGTH = (3u << 20) + 1500;  // its last sector holds 1500 bytes
  static constexpr std::uint32_t AT = 2000, LAST = AT + (3u << 20) / TEST_SECTOR;
  struct Case {
    const char* what;
    std::function<void(World*)> change;
  };
  const std::vector<Case> cases = {
      {"every byte", [](World* w) { w->rewrite(0x1001, LENGTH, 0x71, AT); }},
      {"its first byte",
       [](World* w) {
         w->writes.push_back({AT, {0xEE}});
       }},
      {"its last byte",
       [](World* w) {
         w->writes.push_back({LAST, std::vector<unsigned char>(1500, 0x33)});
       }},
      {"its last sector ends in zeros",
       [](World* w) {
         std::vector<unsigned char> last(1500, 0);
         std::fill(last.begin(), last.begin() + 700, 0x5A);
         w->writes.push_back({LAST, last});
       }},
      {"its size value ends earlier in its last sector",
       [](World* w) { w->entry(0x1001)->size = static_cast<std::uint32_t>(LENGTH - 1000); }},
  };
  for (const Case& c : cases) {
    World before;
    before.rewrite(0x1001, LENGTH, 0x70, AT);
    World after = before;
    c.change(&after);
    expectRoundTrip(before, after, c.what);
  }
}

// The changed files' data are read again into the patch: bytes that are no longer those compared
// give no patch.
TEST(DiffItemData, AreReadIntoThePatchOnlyAsTheComparisonFoundThem) {
  struct Case {
    const char* what;
    std::vector<unsigned char> laterBytes;  // written over the file's last sector after the comparison
    bool read;
  };
  // 0x3000 becomes 1500 bytes of 0x5A in its one sector, the rest of it zeros, as the comparison finds it.
  std::vector<unsigned char> compared(TEST_SECTOR, 0);
  std::fill(compared.begin(), compared.begin() + 1500, 0x5A);
  std::vector<unsigned char> changedFirst = compared, changedLast = compared;
  changedFirst[0] = 0x11;
  changedLast[1499] = 0x11;
  const std::vector<Case> cases = {
      {"as compared", compared, true},
      {"its first byte changed", changedFirst, false},
      {"its last byte changed", changedLast, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    World before, after;
    after.rewrite(0x3000, TEST_SECTOR, 0x57);
    after.writes.push_back({64, compared});
    std::string original = lay(dir, "original.iso", before), modified = lay(dir, "modified.iso", after);
    ImageTables a{original, std::fopen(original.c_str(), "rb"), 0, {}},
        b{modified, std::fopen(modified.c_str(), "rb"), 0, {}};
    std::string error;
    bool ioFailure = false;
    ASSERT_TRUE(readImageTables(&a, &error, &ioFailure) && readImageTables(&b, &error, &ioFailure)) << error;
    ImageDiff found;
    diffImages(a, b, &found);
    ASSERT_TRUE(found.refusals.empty() && found.readFailure.empty()) << c.what;
    ASSERT_EQ(found.dataLengths, std::vector<std::uint64_t>{1500}) << c.what;
    writeBytesAt(modified, relativeByte(64), c.laterBytes);
    PatchSource source;
    source.items = found.items;
    std::vector<unsigned char> layout = layOutPatchWithRoom(source, found.dataLengths);
    EXPECT_EQ(readItemData(b, &found, &layout), c.read) << c.what;
    if (c.read) {
      EXPECT_EQ(std::vector<unsigned char>(layout.end() - 1500, layout.end()), std::vector<unsigned char>(1500, 0x5A));
    } else {
      EXPECT_EQ(found.readFailure, "Unable to read " + modified + " at byte " + std::to_string(relativeByte(64)))
          << c.what;
    }
    std::fclose(a.file);
    std::fclose(b.file);
  }
}

TEST(DiffPatch, WorksOnImagesOverFourGiB) {
  World before;
  before.imageBytes = 5ull << 30;
  // Past 4 GiB: a file and the pool.
  constexpr std::uint32_t FAR = 1500000;
  before.root.insert(before.root.begin(), TestEntry{0x5000, 5, 1, FAR, 3000});
  before.entry(TEST_POOL_ID)->sector = FAR + 100;
  ASSERT_GT(relativeByte(FAR), 4ull << 30);
  World after = before;
  after.rewrite(0x5000, 20000, 0x61, FAR + 50);
  after.rewrite(0x1000, 700, 0x62);
  expectRoundTrip(before, after, "over 4 GiB");
}

TEST(DiffPatch, RefusesWhatAPatchCannotSayListingEveryCase) {
  struct Case {
    const char* what;
    std::function<void(World*)> change;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a file only in the modified image",
       [](World* w) {
         w->root.insert(w->root.begin(), TestEntry{0x4000, 4, 0, 80, 10});
       },
       {"the file 00004000 is only in the modified image: a patch cannot add a file, so it must take the id of a "
        "file that the original has in the same table"}},
      {"a file only in the original",
       [](World* w) { w->remove(0x3001); },
       {"the file 00003001 is only in the original image: a patch cannot remove a file, so the modified image "
        "must keep its entry, as it was or linked to another file"}},
      {"an archive file only in the original",
       [](World* w) { w->remove(0x2002); },
       {"the file 00002002 of archive 00002000 is only in the original image"}},
      {"a missing archive",
       [](World* w) { w->remove(ARCHIVE_ID); },
       {"The internal archive 00002000 is missing from the modified image"}},
      {"an archive's table elsewhere",
       [](World* w) { w->entry(ARCHIVE_ID)->sector = 600; },
       {"The table of the internal archive 00002000 lies at sector 600"}},
      {"an aux without a link",
       [](World* w) { w->entry(0x1000)->aux = 9; },
       {"the file 00001000 takes the aux 9 instead of 1 without a link"}},
      {"a change in an archive's run that is no file",
       [](World* w) {
         w->writes.push_back({36, patternBytes(10, 0x71)});
       },
       {"A change inside the run of the internal archive 00002000"}},
      {"a file larger than an item can hold",
       [](World* w) {
         *w->entry(0x1001) = {0x1001, 1, 0, 2000, 40u << 20};  // its size reaches far past its one sector
         w->writes.push_back({2000 + (40u << 20) / TEST_SECTOR - 1, patternBytes(TEST_SECTOR, 0x72)});
       },
       {"the file 00001001 holds 41943040 bytes, more than an item can"}},
      {"all of them at once",
       [](World* w) {
         w->root.insert(w->root.begin(), TestEntry{0x4000, 4, 0, 80, 10});
         w->remove(0x3001);
         w->entry(0x1000)->aux = 9;
         w->entry(0x2003)->aux = 7;
         w->writes.push_back({36, patternBytes(10, 0x71)});
       },
       {"the file 00004000 is only in the modified image", "the file 00003001 is only in the original image",
        "the file 00001000 takes the aux 9", "the file 00002003 of archive 00002000 takes the aux 7",
        "A change inside the run of the internal archive 00002000"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    World after;
    c.change(&after);
    std::string original = lay(dir, "original.iso", World{});
    DiffPatch patch = makePatch(original, lay(dir, "modified.iso", after));
    EXPECT_EQ(patch.end, DiffEnd::refused) << c.what << "\n" << patch.message;
    EXPECT_EQ(patch.message.rfind("A patch cannot turn " + original + " into ", 0), 0u) << patch.message;
    for (const std::string& message : c.messages)
      EXPECT_NE(patch.message.find("\n  " + message), std::string::npos) << c.what << "\n" << patch.message;
  }
}

// A link to a file whose own item comes after it (as make lays out a link before its target's data)
// leaves the linked file in its target's place as it was: the pair diffed back gives a patch again.
TEST(DiffPatch, OfAnImageWithLinksToPlacesAsTheyWereTurnsTheOriginalIntoIt) {
  struct Case {
    const char* what;
    std::vector<PatchItemSource> items;
  };
  auto data = [](std::uint32_t id, std::size_t length, unsigned char seed, std::uint32_t archive = 0) {
    return PatchItemSource{id, archive, 0, static_cast<std::uint32_t>(length), 0, patternBytes(length, seed), {}};
  };
  auto link = [](std::uint32_t id, std::uint32_t target, std::uint32_t archive = 0) {
    return PatchItemSource{id, archive, target, 0, 0, {}, {}};
  };
  const std::vector<Case> cases = {
      {"the target then grows", {link(0x3000, 0x1001), data(0x1001, 9000, 0x81)}},
      {"the target then keeps its length", {link(0x3000, 0x1001), data(0x1001, 3000, 0x82)}},
      {"the target then shrinks", {link(0x1000, 0x3002), data(0x3002, 100, 0x83)}},
      {"in the archive", {link(0x2001, 0x2002, ARCHIVE_ID), data(0x2002, 5000, 0x84, ARCHIVE_ID)}},
      {"two files take the place", {link(0x3000, 0x1001), link(0x3001, 0x1001), data(0x1001, 500, 0x85)}},
      {"the target then takes another's place", {link(0x3000, 0x1001), link(0x1001, 0x3002)}},
      {"a chain of them", {link(0x3000, 0x1001), link(0x1001, 0x3002), data(0x3002, 4000, 0x87)}},
      {"and a link to the target's new place", {link(0x3000, 0x1001), data(0x1001, 9000, 0x86), link(0x3001, 0x1001)}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    World world;
    std::string original = lay(dir, "original.iso", world);
    expectRoundTrip(original, layPatched(dir, "modified.iso", world, c.items), c.what);
  }
}

// A patch reaches only the first entry of an id, so a file listed twice may not change in any of its
// entries; so also where its first sector happens to read as a table (an archive of no files).
TEST(DiffPatch, RefusesAChangeToAnyEntryOfAFileListedTwice) {
  struct Case {
    const char* what;
    bool readsAsTable;
    std::function<void(World*)> change;
  };
  const std::vector<Case> cases = {
      {"the later entry's bytes", false,
       [](World* w) {
         w->writes.push_back({66, patternBytes(5, 0x91)});
       }},
      {"the later entry's bytes, the first reading as a table", true,
       [](World* w) {
         w->writes.push_back({66, patternBytes(5, 0x92)});
       }},
      {"the later entry's size, the first reading as a table", true, [](World* w) { w->root.back().size = 3; }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    World before;
    before.root.push_back({0x1000, 1, 0, 66, 5});  // 0x1000 again, elsewhere
    // A count of 1 and an entry of zeros: a table whose one file lies inside the image.
    std::vector<unsigned char> table(4 + 16, 0);
    table[0] = 1;
    if (c.readsAsTable) before.writes.push_back({16, table});
    World after = before;
    c.change(&after);
    std::string original = lay(dir, "original.iso", before);
    DiffPatch patch = makePatch(original, lay(dir, "modified.iso", after));
    EXPECT_EQ(patch.end, DiffEnd::refused) << c.what << "\n" << patch.message;
    EXPECT_NE(patch.message.find("listed more than once"), std::string::npos) << c.what << "\n" << patch.message;
  }
}
