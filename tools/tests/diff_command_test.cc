// vt2tool diff: the patch made from two images, applied to the original, leaves every file as the
// modified image holds it; what no patch can say is refused, every case at once; the manifest it
// writes makes the same patch; bad images and names are refused with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_diff.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ARCHIVE_ID = 0x2000;

struct World {
  std::vector<TestEntry> root = {
      {0x1000, 1, 0, 16, 11}, {0x1001, 1, 2, 17, 3000}, {ARCHIVE_ID, 2, 7, 32, 16384},  {0x3000, 3, 0, 64, 5},
      {0x3001, 3, 0, 65, 6},  {0x3002, 3, 3, 70, 8000}, {TEST_POOL_ID, 0, 99, 1024, 0},
  };
  // The archive's table lies at its first sector; 0x2001 lies inside the archive's run.
  std::vector<TestEntry> archive = {{0x2001, 0x10, 0, 33, 5}, {0x2002, 0x20, 0, 41, 7}, {0x2003, 0x30, 0, 42, 9}};
  std::vector<std::pair<std::uint32_t, std::vector<unsigned char>>> writes;  // relative sector, bytes
  std::uint64_t imageBytes = TEST_IMAGE_BYTES;

  TestEntry* entry(std::uint32_t id) {
    for (auto* table : {&root, &archive})
      for (TestEntry& e : *table)
        if (e.id == id) return &e;
    return nullptr;
  }
  // The file `id` gets `length` new bytes, at `sector` (0: where it lies), and the sectors for them.
  void rewrite(std::uint32_t id, std::size_t length, unsigned char seed, std::uint32_t sector = 0) {
    TestEntry* e = entry(id);
    if (sector) e->sector = sector;
    e->size = static_cast<std::uint32_t>(length);
    e->blocks = static_cast<std::uint16_t>((e->blocks & 0x4000) | (length == 0 ? 0 : (length - 1) / TEST_SECTOR));
    writes.push_back({e->sector, patternBytes(length, seed)});
  }
  void remove(std::uint32_t id) {
    for (auto* table : {&root, &archive}) std::erase_if(*table, [id](const TestEntry& e) { return e.id == id; });
  }
};

std::uint32_t archiveTableSector(const World& world) {
  for (const TestEntry& e : world.root)
    if (e.id == ARCHIVE_ID) return TEST_DATA_BASE + e.sector;
  return TEST_DATA_BASE + 32;
}

std::string lay(const TempDir& dir, const std::string& name, const World& world) {
  std::string path = dir.path(name);
  createSparseImage(path, world.imageBytes);
  fillSeededRuns(path, world.root);
  fillSeededRuns(path, world.archive);
  for (const auto& [sector, bytes] : world.writes) writeBytesAt(path, relativeByte(sector), bytes);
  writeTestTable(path, TEST_ROOT_SECTOR, world.root);
  writeTestTable(path, archiveTableSector(world), world.archive);
  return path;
}

// A file as the game takes it: its size value, that many bytes from its first sector, its flag and aux.
struct GameFile {
  std::uint32_t size;
  bool flag;
  std::uint16_t aux;
  std::vector<unsigned char> bytes;
  bool operator==(const GameFile&) const = default;
};

std::map<std::string, GameFile> gameFiles(const std::string& image) {
  std::map<std::string, GameFile> files;
  // An archive's own bytes are its table and its files, which are compared one by one.
  auto add = [&](const std::string& prefix, const TestEntry& e) {
    files[prefix + std::to_string(e.id)] = {
        e.size, (e.blocks & 0x4000) != 0, e.aux,
        e.id == ARCHIVE_ID ? std::vector<unsigned char>{} : readBytesAt(image, relativeByte(e.sector), e.size)};
  };
  for (const TestEntry& e : readTestTable(image, TEST_ROOT_SECTOR)) {
    if (e.id == TEST_POOL_ID) continue;
    add("", e);
    if (e.id == ARCHIVE_ID)
      for (const TestEntry& a : readTestTable(image, TEST_DATA_BASE + e.sector)) add("archive/", a);
  }
  return files;
}

// The files that differ between two images' views, by name: empty when they hold the same files.
std::vector<std::string> differingFiles(const std::string& a, const std::string& b) {
  std::map<std::string, GameFile> left = gameFiles(a), right = gameFiles(b);
  std::vector<std::string> names;
  for (const auto& [name, file] : left)
    if (!right.count(name) || !(right.at(name) == file)) names.push_back(name);
  for (const auto& [name, file] : right)
    if (!left.count(name)) names.push_back(name);
  return names;
}

ToolRun diff(const std::string& original, const std::string& modified, const std::string& patch,
             std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"diff", programPath(original), programPath(modified),
                                      "-o",   programPath(patch),    "--author",
                                      "Diff", "--revision",          "2"};
  command.insert(command.end(), extra.begin(), extra.end());
  return runTool(command);
}

// diff, then the patch applied to a copy of the original: every file as the modified image has it.
void expectRoundTrip(const World& before, const World& after, const std::string& what) {
  TempDir dir;
  std::string original = lay(dir, "original.iso", before), modified = lay(dir, "modified.iso", after);
  std::string patch = dir.path("made.vt2p"), result = dir.path("result.iso");
  ToolRun made = diff(original, modified, patch);
  ASSERT_EQ(made.status, 0) << what << "\n" << made.out << made.err;
  ToolRun applied = runTool({"apply", programPath(patch), programPath(original), "--output", programPath(result)});
  ASSERT_EQ(applied.status, 0) << what << "\n" << applied.out << applied.err;
  EXPECT_EQ(differingFiles(result, modified), std::vector<std::string>{}) << what;
  // The patch knows the original: once applied it is applied.
  ToolRun again = runTool({"check", programPath(patch), programPath(result)});
  EXPECT_NE(again.out.find("already applied"), std::string::npos) << what << "\n" << again.out;
}

TEST(ToolRunE2E, DiffOfAWorldPatchedByAKnownPatchGivesItsFilesBack) {
  TempDir dir;
  World world;
  std::string original = lay(dir, "original.iso", world);
  // The modified image is the original patched: a data item in place, one into the pool, a link.
  std::string manifest = dir.path("known.toml");
  writeWholeFile(dir.path("a.bin"), patternBytes(900, 0x41));
  writeWholeFile(dir.path("b.bin"), patternBytes(7000, 0x42));
  writeWholeFile(manifest, std::string("author = \"Known\"\nrevision = 1\n") +
                               "[[items]]\nfile = \"1000\"\ndata = \"a.bin\"\n"
                               "[[items]]\nfile = \"2002\"\narchive = \"2000\"\ndata = \"b.bin\"\nflag = 1\n"
                               "[[items]]\nfile = \"2003\"\narchive = \"2000\"\nlink = \"2001\"\n");
  std::string known = dir.path("known.vt2p"), modified = dir.path("modified.iso");
  ASSERT_EQ(runTool({"make", programPath(manifest), "-o", programPath(known)}).status, 0);
  ASSERT_EQ(runTool({"apply", programPath(known), programPath(original), "--output", programPath(modified)}).status, 0);

  std::string patch = dir.path("made.vt2p"), result = dir.path("result.iso");
  ToolRun made = diff(original, modified, patch);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("2 files changed (1 of them moved), 1 linked"), std::string::npos) << made.out;
  ASSERT_EQ(runTool({"apply", programPath(patch), programPath(original), "--output", programPath(result)}).status, 0);
  EXPECT_EQ(differingFiles(result, modified), std::vector<std::string>{});
  EXPECT_EQ(differingFiles(result, original).size(), 3u);
}

TEST(ToolRunE2E, DiffAppliedToTheOriginalLeavesEveryFileAsTheModifiedImageHasIt) {
  struct Case {
    const char* what;
    std::function<void(World*)> change;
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
      {"two files that shared their sectors part",
       [](World* w) {
         *w->entry(0x3001) = {0x3001, 3, 0, 64, 5};  // the original shares 0x3000's sectors (below)
         w->rewrite(0x3001, 300, 0x5C, 200);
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
    World before, after;
    if (std::string(c.what) == "two files that shared their sectors part")
      *before.entry(0x3001) = {0x3001, 3, 0, 64, 5};
    c.change(&after);
    expectRoundTrip(before, after, c.what);
  }
}

// A file read in several pieces: its data, and where they end, come from more than one read.
TEST(ToolRunE2E, DiffCarriesAFileLargerThanOneReadWhole) {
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

TEST(ToolRunE2E, DiffWorksOnImagesOverFourGiB) {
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

TEST(ToolRunE2E, DiffRefusesWhatAPatchCannotSayListingEveryCase) {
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
       {"the file 00004000 is only in the modified image"}},
      {"a file only in the original",
       [](World* w) { w->remove(0x3001); },
       {"the file 00003001 is only in the original image"}},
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
    std::string patch = dir.path("made.vt2p");
    ToolRun run = diff(lay(dir, "original.iso", World{}), lay(dir, "modified.iso", after), patch);
    EXPECT_EQ(run.status, 1) << c.what;
    for (const std::string& message : c.messages)
      EXPECT_NE(run.err.find(message), std::string::npos) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find("No patch written."), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(patch)) << c.what;
  }
}

TEST(ToolRunE2E, DiffRefusesBadImagesAndNamesWritingNothing) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&, std::string* original, std::string* modified, std::string* patch)> prepare;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the same files", [](const TempDir&, std::string*, std::string*, std::string*) {}, {}, 1, "nothing to patch"},
      {"only the pool and free sectors differ",
       [](const TempDir&, std::string*, std::string* modified, std::string*) {
         writeBytesAt(*modified, relativeByte(1030), patternBytes(100, 0x11));  // in the pool
         writeBytesAt(*modified, relativeByte(900), patternBytes(100, 0x12));   // no file's
       },
       {},
       1,
       "nothing to patch"},
      {"the same image twice",
       [](const TempDir&, std::string* original, std::string* modified, std::string*) { *modified = *original; },
       {},
       1,
       "are the same image"},
      {"not a disc image",
       [](const TempDir& dir, std::string*, std::string* modified, std::string*) {
         *modified = dir.path("small.bin");
         writeWholeFile(*modified, "not an image");
       },
       {},
       1,
       "is not a disc image of the game"},
      {"no root table",
       [](const TempDir& dir, std::string*, std::string* modified, std::string*) {
         *modified = dir.path("blank.iso");
         createSparseImage(*modified);
       },
       {},
       1,
       "has no root table"},
      {"an image cut short",
       [](const TempDir&, std::string*, std::string* modified, std::string*) {
         fs::resize_file(*modified, relativeByte(40));
       },
       {},
       1,
       "is cut short"},
      {"a cut-off run's journal",
       [](const TempDir&, std::string* original, std::string*, std::string*) {
         writeWholeFile(*original + ".vt2undo", "journal");
       },
       {},
       1,
       "Run the patcher or vt2tool check on it first"},
      {"an existing patch",
       [](const TempDir&, std::string*, std::string*, std::string* patch) { writeWholeFile(*patch, "kept"); },
       {},
       1,
       "exists already"},
      {"--force over the original",
       [](const TempDir&, std::string* original, std::string*, std::string* patch) { *patch = *original; },
       {"--force"},
       1,
       "would overwrite the input"},
      {"an info file with items",
       [](const TempDir& dir, std::string*, std::string*, std::string*) {
         writeWholeFile(dir.path("x.bin"), "x");
         writeWholeFile(dir.path("info.toml"),
                        "author = \"A\"\nrevision = 1\n[[items]]\nfile = \"1000\"\ndata = \"x.bin\"\n");
       },
       {"--info", "INFO"},
       1,
       "lists items"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    World after;
    after.rewrite(0x1000, 600, 0x51);
    std::string original = lay(dir, "original.iso", World{});
    std::string modified =
        std::string(c.what) == "the same files" || std::string(c.what).find("pool") != std::string::npos
            ? lay(dir, "modified.iso", World{})
            : lay(dir, "modified.iso", after);
    std::string patch = dir.path("made.vt2p");
    c.prepare(dir, &original, &modified, &patch);
    // What has the patch's name stays as it was (an image is not read whole for it).
    bool image = patch == original;
    std::vector<unsigned char> kept = !image && fs::exists(patch) ? readWholeFile(patch) : std::vector<unsigned char>{};
    ImageDigest imageBefore = image ? imageDigest(original) : ImageDigest{};
    std::vector<std::string> extra = c.extra;
    for (std::string& word : extra)
      if (word == "INFO") word = programPath(dir.path("info.toml"));
    ToolRun run = diff(original, modified, patch, extra);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    if (image)
      EXPECT_EQ(imageDigest(original), imageBefore) << c.what;
    else
      EXPECT_EQ(fs::exists(patch) ? readWholeFile(patch) : std::vector<unsigned char>{}, kept) << c.what;
  }
}

TEST(ToolRunE2E, DiffRefusesAPatchThatOverflowsTheFreeSpace) {
  TempDir dir;
  World before;
  before.entry(TEST_POOL_ID)->blocks = 9;  // ten sectors, nine to give
  World after = before;
  after.rewrite(0x1001, 40 * TEST_SECTOR - 100, 0x63, 300);  // forty sectors
  after.rewrite(0x1000, 600, 0x64);
  std::string patch = dir.path("made.vt2p");
  ToolRun run = diff(lay(dir, "original.iso", before), lay(dir, "modified.iso", after), patch);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("31 sectors are missing for 00001001 (40 sectors)"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(patch));
}

TEST(ToolRunE2E, DiffWritesTheManifestThatMakeTurnsIntoTheSamePatch) {
  TempDir dir;
  World before;
  // 0x3002's run ends in zeros, so that the upgrade can put it back.
  before.writes.push_back({73, std::vector<unsigned char>(TEST_SECTOR)});
  World after = before;
  after.rewrite(0x1001, 9000, 0x52, 300);
  after.rewrite(0x2002, 100, 0x53);
  *after.entry(0x2003) = {0x2003, 0x20, 0, 41, 100};
  after.entry(0x3001)->blocks |= 0x4000;
  std::string original = lay(dir, "original.iso", before), modified = lay(dir, "modified.iso", after);
  // An earlier revision that changed a file this one leaves alone.
  World older = before;
  older.rewrite(0x3002, 50, 0x54);
  std::string oldPatch = dir.path("old.vt2p"), oldImage = dir.path("patched-old.iso");
  ASSERT_EQ(diff(original, lay(dir, "older.iso", older), oldPatch).status, 0);
  ASSERT_EQ(runTool({"apply", programPath(oldPatch), programPath(original), "--output", programPath(oldImage)}).status,
            0);
  writeWholeFile(dir.path("info.toml"),
                 "author = \"Team \\\"Q\\\"\"\nrevision = 3\nchangelog = [\"One\", \"Two\\ttabbed\"]\n"
                 "credits = [\"Me\"]\nother_info = \"Line\\nnext\"\n");

  for (bool upgrade : {false, true}) {
    std::string patch = dir.path(upgrade ? "up.vt2p" : "made.vt2p"), folder = dir.path(upgrade ? "up" : "kept");
    std::vector<std::string> command = {"diff",
                                        programPath(original),
                                        programPath(modified),
                                        "-o",
                                        programPath(patch),
                                        "--info",
                                        programPath(dir.path("info.toml")),
                                        "--manifest",
                                        programPath(folder)};
    std::vector<std::string> make = {
        "make",     programPath(folder + "/manifest.toml"),
        "-o",       programPath(dir.path("again.vt2p")),
        "--source", programPath(original),
    };
    if (upgrade) {
      for (auto* words : {&command, &make}) {
        words->push_back("--upgrade-from");
        words->push_back(programPath(oldPatch));
      }
    }
    ToolRun made = runTool(command);
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove(dir.path("again.vt2p"));
    ToolRun remade = runTool(make);
    ASSERT_EQ(remade.status, 0) << remade.err;
    EXPECT_EQ(readWholeFile(dir.path("again.vt2p")), readWholeFile(patch)) << "upgrade " << upgrade;
    ToolRun info = runTool({"info", programPath(patch)});
    EXPECT_NE(info.out.find("Author: Team \"Q\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("2. Two\ttabbed"), std::string::npos) << info.out;
    // A second run over the kept folder needs --force.
    EXPECT_EQ(runTool(command).status, 1);
    command.push_back("--force");
    EXPECT_EQ(runTool(command).status, 0);
  }
  // The upgrade leaves an image patched with the old revision as the original patched with it.
  std::string fromOld = dir.path("from-old.iso"), fromOriginal = dir.path("from-original.iso");
  ToolRun upgraded =
      runTool({"apply", programPath(dir.path("up.vt2p")), programPath(oldImage), "--output", programPath(fromOld)});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  ASSERT_EQ(
      runTool({"apply", programPath(dir.path("up.vt2p")), programPath(original), "--output", programPath(fromOriginal)})
          .status,
      0);
  EXPECT_EQ(differingFiles(fromOld, modified), std::vector<std::string>{});
  EXPECT_EQ(differingFiles(fromOriginal, modified), std::vector<std::string>{});
}

// Every name under `folder`, relative to it; links are not followed.
std::set<std::string> folderListing(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).generic_string());
  return names;
}

// diff --force over an earlier diff's manifest removes the data files that diff wrote and the new
// manifest does not name, and nothing else: not the team's files, however close their names come,
// nor one the command itself writes there.
TEST(ToolRunE2E, DiffForcedOverAnEarlierManifestRemovesOnlyTheEarlierDataFilesItNoLongerNames) {
  struct Case {
    const char* what;
    bool earlierManifest;  // the first diff's manifest is still there
    bool patchInData;      // the second patch is written over one of the first diff's data files
    std::set<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"over an earlier manifest",
       true,
       false,
       {"data/00001001.bin", "data/00002000-00002002.bin", "data/00003000.bin"}},
      {"with no manifest before it", false, false, {}},
      {"with the patch written over a data file", true, true, {"data/00001001.bin", "data/00002000-00002002.bin"}},
  };
  World earlier, later;
  for (World* w : {&earlier, &later}) w->rewrite(0x1000, 600, 0x51);
  earlier.rewrite(0x1001, 9000, 0x52, 300);
  earlier.rewrite(0x2002, 100, 0x53);
  earlier.rewrite(0x3000, 700, 0x54);
  for (const Case& c : cases) {
    TempDir dir;
    std::string original = lay(dir, "original.iso", World{});
    std::string first = lay(dir, "first.iso", earlier), second = lay(dir, "second.iso", later);
    std::string folder = dir.path("kept");
    std::vector<std::string> manifest = {"--manifest", programPath(folder)};
    ASSERT_EQ(diff(original, first, dir.path("first.vt2p"), manifest).status, 0) << c.what;
    // The team's own: names diff never gives, and a folder and a link with names it does.
    for (const char* name : {"notes.txt", "0000abcd.bin", "00001001.bin.orig", "0001001.bin", "00000000-00001001.bin",
                             "00001001.BIN", "x00001001.bin"})
      writeWholeFile(folder + "/data/" + name, "the team's");
    writeWholeFile(folder + "/00003000.bin", "the team's");
    fs::create_directory(folder + "/data/00004000.bin");
    fs::create_symlink("notes.txt", folder + "/data/00005000.bin");
    if (!c.earlierManifest) fs::remove(folder + "/manifest.toml");
    const std::set<std::string> before = folderListing(folder);
    std::string patch = c.patchInData ? folder + "/data/00003000.bin" : dir.path("second.vt2p");

    // Without --force the folder is refused as it is, and nothing in it goes.
    EXPECT_EQ(diff(original, second, patch, manifest).status, 1) << c.what;
    EXPECT_EQ(folderListing(folder), before) << c.what;
    manifest.push_back("--force");
    ToolRun made = diff(original, second, patch, manifest);
    ASSERT_EQ(made.status, 0) << c.what << "\n" << made.err;
    std::set<std::string> left = before;
    left.insert("manifest.toml");
    for (const std::string& name : c.gone) left.erase(name);
    EXPECT_EQ(folderListing(folder), left) << c.what;
    // What is left makes the same patch.
    std::string again = dir.path("again.vt2p");
    ASSERT_EQ(runTool({"make", programPath(folder + "/manifest.toml"), "-o", programPath(again), "--source",
                       programPath(original)})
                  .status,
              0)
        << c.what;
    EXPECT_EQ(readWholeFile(again), readWholeFile(patch)) << c.what;
  }
}

TEST(ToolRunE2E, DiffTakesItsTextsFromTheInfoFileWithTheOptionsOverIt) {
  TempDir dir;
  World after;
  after.rewrite(0x1000, 600, 0x51);
  std::string original = lay(dir, "original.iso", World{}), modified = lay(dir, "modified.iso", after);
  std::string info = programPath(dir.path("info.toml"));
  writeWholeFile(dir.path("info.toml"), "author = \"File\"\nrevision = 4\nchangelog = [\"From the file\"]\n");
  struct Case {
    std::vector<std::string> options;  // before the images: a line never takes them
    std::vector<std::string> shown;    // in info's output
  };
  const std::vector<Case> cases = {
      {{"--author", "Opts", "--revision", "5", "--changelog", "One", "--changelog", "Two", "--credit", "Me"},
       {"Author: Opts", "Revision: 5", "1. One", "2. Two", "Credits (1):"}},
      {{"--info", info}, {"Author: File", "Revision: 4", "1. From the file"}},
      {{"--info", info, "--author", "Over", "--other-info", "Extra"},
       {"Author: Over", "Revision: 4", "1. From the file", "  Extra"}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::string patch = dir.path("texts" + std::to_string(k) + ".vt2p");
    std::vector<std::string> command = {"diff"};
    command.insert(command.end(), cases[k].options.begin(), cases[k].options.end());
    command.insert(command.end(), {programPath(original), programPath(modified), "-o", programPath(patch)});
    ToolRun made = runTool(command);
    ASSERT_EQ(made.status, 0) << k << "\n" << made.err;
    ToolRun shown = runTool({"info", programPath(patch)});
    for (const std::string& text : cases[k].shown)
      EXPECT_NE(shown.out.find(text), std::string::npos) << k << "\n" << shown.out;
  }
  ToolRun bare =
      runTool({"diff", programPath(original), programPath(modified), "-o", programPath(dir.path("bare.vt2p"))});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("A patch needs an author and a revision"), std::string::npos) << bare.err;
  EXPECT_FALSE(fs::exists(dir.path("bare.vt2p")));
}

// The sample image is written as the tools write their outputs, named only once whole. On a disc
// without room for it (a file-size limit) the failure is said and nothing is left, under its name or
// beside it: no file that a second run would refuse as taken and ls would list as an empty table, no
// temporary. A run cut off while it writes leaves no half image under the name. A run onto a taken
// name is refused and leaves the folder as it was.
TEST(ToolRun, ASampleImageThatCannotBeWrittenLeavesNothing) {
  TempDir dir;
  const std::string folder = dir.path("images"), image = folder + "/sample.iso";
  fs::create_directory(folder);
  ToolRun failed = runSampleMaker(image, 64 * 1024);
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.err.find("Unable to write " + image + "; nothing is left under its name"), std::string::npos)
      << failed.err;
  EXPECT_EQ(folderListing(folder), std::set<std::string>{});
  if (!killedAtResize().empty()) {
    EXPECT_EQ(runSampleMaker(image, 0, killedAtResize()).status, -1);
    EXPECT_EQ(folderListing(folder).count("sample.iso"), 0u);
    fs::remove_all(folder);  // the cut-off run's temporary
    fs::create_directory(folder);
  }
  ToolRun made = runSampleMaker(image);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(folderListing(folder), std::set<std::string>{"sample.iso"});
  EXPECT_EQ(fs::file_size(image), 1400ull << 20);
  ToolRun listed = runTool({"ls", programPath(image)});
  EXPECT_NE(listed.out.find("Root table at sector 1840: 5 entries"), std::string::npos) << listed.out << listed.err;
  ToolRun again = runSampleMaker(image);
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find(image + " exists already"), std::string::npos) << again.err;
  EXPECT_EQ(folderListing(folder), std::set<std::string>{"sample.iso"});
}

// The demo's steps: the sample image patched with the demo's patch stands for a team's rebuilt image;
// the patch diff makes of the two, applied to a fresh sample image, leaves it as the demo's result.
TEST(ToolRunE2E, DiffOfTheDemoGivesTheDemosResultOnAFreshSampleImage) {
  TempDir dir;
  std::string original = dir.path("original.iso"), fresh = dir.path("fresh.iso");
  for (const std::string& image : {original, fresh})
    ASSERT_EQ(std::system(("\"" VT2_SAMPLE_MAKER "\" \"" + image + "\" > /dev/null").c_str()), 0);
  std::string demo = dir.path("demo.vt2p"), rebuilt = dir.path("rebuilt.iso"), patch = dir.path("rebuilt.vt2p");
  ASSERT_EQ(
      runTool({"make", programPath(VT2_DEMO_MANIFEST), "-o", programPath(demo), "--source", programPath(original)})
          .status,
      0);
  ASSERT_EQ(runTool({"apply", programPath(demo), programPath(original), "--output", programPath(rebuilt)}).status, 0);
  ToolRun made = diff(original, rebuilt, patch);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("2 files changed (1 of them moved), 1 linked"), std::string::npos) << made.out;
  ASSERT_EQ(runTool({"apply", programPath(patch), programPath(fresh)}).status, 0);
  EXPECT_EQ(differingFiles(fresh, rebuilt), std::vector<std::string>{});
  EXPECT_EQ(imageDigest(fresh), imageDigest(rebuilt));
}

}  // namespace
