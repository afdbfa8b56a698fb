// vt2tool diff around the core's comparison: bad images and names refused with nothing written, an
// overflow said in diff's words alone, the manifest that makes the same patch, the texts, the demo.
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

#include "diff/image_diff.h"
#include "support/diff_world.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

ToolRun diff(const std::string& original, const std::string& modified, const std::string& patch,
             std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"diff", programPath(original), programPath(modified),
                                      "-o",   programPath(patch),    "--author",
                                      "Diff", "--revision",          "2"};
  command.insert(command.end(), extra.begin(), extra.end());
  return runTool(command);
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
      {"the patch named as the manifest",
       [](const TempDir& dir, std::string*, std::string*, std::string* patch) {
         fs::create_directories(dir.path("m"));
         *patch = dir.path("m") + "/manifest.toml";
       },
       {"--manifest", "MANIFEST_DIR", "--force"},
       1,
       "would overwrite the patch"},
      {"the patch named as a data file",
       [](const TempDir& dir, std::string*, std::string*, std::string* patch) {
         fs::create_directories(dir.path("m") + "/data");
         *patch = dir.path("m") + "/data/00001000.bin";
       },
       {"--manifest", "MANIFEST_DIR"},
       1,
       "would overwrite the patch"},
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
      if (word == "INFO")
        word = programPath(dir.path("info.toml"));
      else if (word == "MANIFEST_DIR")
        word = programPath(dir.path("m"));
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
  // The plan behind it says nothing of its own: no overflow line of the patcher's.
  EXPECT_EQ(run.err.rfind("The patch does not fit", 0), 0u) << run.err;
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
    // Under Wine a host's symlink is no link to the Windows program, but the file it reaches.
    if (!testingWindowsProgram()) fs::create_symlink("notes.txt", folder + "/data/00005000.bin");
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

// The manifest is written after the patch: when it cannot be, the patch is said to be there.
TEST(ToolRunE2E, DiffSaysThePatchIsWrittenWhenItsManifestCannotBe) {
  TempDir dir;
  World after;
  after.rewrite(0x1000, 600, 0x51);
  std::string folder = dir.path("m"), patch = dir.path("made.vt2p");
  fs::create_directories(folder);
  writeWholeFile(folder + "/data", "a file where the data folder would be");
  ToolRun run = diff(lay(dir, "original.iso", World{}), lay(dir, "modified.iso", after), patch,
                     {"--manifest", programPath(folder)});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(". The patch " + programPath(patch) + " is written, but not its manifest " +
                         programPath(folder + "/manifest.toml") + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("No patch written"), std::string::npos) << run.err;
  EXPECT_EQ(runTool({"info", programPath(patch)}).status, 0);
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
