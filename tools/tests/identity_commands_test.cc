// vt2tool with item identities: make --source and --upgrade-from, check's identity states, apply on
// an image that holds the patch already or a file of another version, and ls --digests. The
// ToolRunE2E tests also run against vt2tool.exe under Wine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ARCHIVE_SECTOR = 32;

const std::vector<TestEntry> ROOT = {
    {0x1000, 1, 0, 16, 11}, {0x1001, 1, 2, 17, 3000}, {0x2000, 2, 7, ARCHIVE_SECTOR, 16384},
    {0x3000, 3, 0, 64, 5},  {0x3001, 3, 0, 65, 6},    {TEST_POOL_ID, 0, 99, 1024, 0},
};
const std::vector<TestEntry> ARCHIVE = {{0x2001, 0x10, 0, 40, 5}, {0x2002, 0x20, 0, 41, 7}};

// `extra` entries are listed in the root table before the pool but get no run.
void makeImage(const std::string& path, const std::vector<TestEntry>& extra = {}) {
  createSparseImage(path);
  fillSeededRuns(path, ROOT);
  fillSeededRuns(path, ARCHIVE);
  // The runs end in zeros, as files on a disc do: an upgrade can put them back.
  for (const TestEntry& e : ROOT)
    writeBytesAt(path, relativeByte(e.sector + sectorsOf(e)) - 100, std::vector<unsigned char>(100));
  for (const TestEntry& e : ARCHIVE)
    writeBytesAt(path, relativeByte(e.sector + sectorsOf(e)) - 100, std::vector<unsigned char>(100));
  std::vector<TestEntry> root = ROOT;
  root.insert(root.end() - 1, extra.begin(), extra.end());
  writeTestTable(path, TEST_ROOT_SECTOR, root);
  writeTestTable(path, TEST_DATA_BASE + ARCHIVE_SECTOR, ARCHIVE);
}

struct ManifestItem {
  std::string file, archive, data, link;  // data: a seed for 3000 bytes, or a length in bytes after ':'
  std::string flag = "";
};

// A manifest and its data files in `dir`, named after `name`.
std::string writeManifest(const TempDir& dir, const std::string& name, const std::vector<ManifestItem>& items) {
  std::string text = "author = \"Identity\"\nrevision = 1\n";
  int k = 0;
  for (const ManifestItem& item : items) {
    text += "\n[[items]]\nfile = \"" + item.file + "\"\n";
    if (!item.archive.empty()) text += "archive = \"" + item.archive + "\"\n";
    if (!item.link.empty()) {
      text += "link = \"" + item.link + "\"\n";
      continue;
    }
    std::string data = name + "-" + std::to_string(k++) + ".bin";
    std::size_t colon = item.data.find(':');
    unsigned seed = static_cast<unsigned>(std::stoul(item.data.substr(0, colon), nullptr, 16));
    std::size_t length = colon == std::string::npos ? 3000 : std::stoul(item.data.substr(colon + 1));
    writeWholeFile(dir.path(data), patternBytes(length, static_cast<unsigned char>(seed)));
    text += "data = \"" + data + "\"\n";
    if (!item.flag.empty()) text += "flag = " + item.flag + "\n";
  }
  std::string path = dir.path(name + ".toml");
  writeWholeFile(path, text);
  return path;
}

nlohmann::json checkJson(const std::string& patch, const std::string& image, int* status) {
  ToolRun run = runTool({"check", "--json", programPath(patch), programPath(image)});
  *status = run.status;
  EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out << run.err;
  return nlohmann::json::accept(run.out) ? nlohmann::json::parse(run.out) : nlohmann::json();
}

std::vector<std::string> identities(const nlohmann::json& report, const char* key = "identity") {
  std::vector<std::string> states;
  for (const auto& item : report["items"]) states.push_back(item[key]);
  return states;
}

// The words of the `ls` line of the root table's entry `id` (index id aux blocks flag ...).
std::vector<std::string> lsEntry(const std::string& image, const std::string& id) {
  ToolRun run = runTool({"ls", programPath(image)});
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> word{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (word.size() >= 8 && word[1] == id) return word;
  }
  ADD_FAILURE() << "no entry " << id << " in\n" << run.out;
  return std::vector<std::string>(8);
}

// Every entry's id and digest, of the root table and the archive's: the files as they are, wherever
// they lie.
std::map<std::string, std::string> fileDigests(const std::string& image) {
  std::map<std::string, std::string> digests;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--archive", "2000"}}) {
    std::vector<std::string> command = {"ls", "--digests", programPath(image)};
    command.insert(command.end(), extra.begin(), extra.end());
    ToolRun run = runTool(command);
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> word{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
      if (word.size() >= 9) digests[(extra.empty() ? "" : "2000/") + word[1]] = word[8];
    }
  }
  return digests;
}

const std::vector<ManifestItem> ITEMS = {
    {"0x1000", "", "41", ""},            // grows into the pool
    {"0x2002", "0x2000", "42:100", ""},  // in place, in the archive
    {"0x2001", "0x2000", "", "0x2002"},  // a link
    {"0x3000", "", "43:10", ""},         // in place
};

TEST(ToolRunE2E, APatchMadeAgainstItsSourceKnowsTheImageFileByFile) {
  TempDir dir;
  std::string original = dir.path("original.iso"), image = dir.path("disc.iso"), other = dir.path("other.iso");
  makeImage(original);
  makeImage(image);
  makeImage(other);
  fillRun(other, ROOT[0], 0xEE);  // another version of a file the patch changes
  std::string patch = dir.path("fix.vt2p");
  ToolRun made = runTool({"make", programPath(writeManifest(dir, "fix", ITEMS)), "-o", programPath(patch), "--source",
                          programPath(original)});
  ASSERT_EQ(made.status, 0) << made.err;
  ToolRun info = runTool({"info", programPath(patch)});
  EXPECT_NE(info.out.find("00002001  00002000  link 00002002           -       -           -     -  source+result\n"),
            std::string::npos)
      << info.out;

  int status = -1;
  nlohmann::json report = checkJson(patch, image, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report["result"], "applies");
  EXPECT_EQ(identities(report), (std::vector<std::string>{"matches", "matches", "matches", "matches"}));
  ToolRun applied = runTool({"apply", programPath(patch), programPath(image)});
  EXPECT_EQ(applied.status, 0) << applied.err;
  const ImageDigest patched = imageDigest(image);

  report = checkJson(patch, image, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report["result"], "already_applied");
  EXPECT_EQ(identities(report), (std::vector<std::string>{"applied", "applied", "applied", "applied"}));
  ToolRun again = runTool({"apply", programPath(patch), programPath(image)});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, programPath(patch) + " is already applied to " + programPath(image) + ": nothing was changed\n");
  EXPECT_EQ(imageDigest(image), patched);
  // A copy would be the image itself: none is written.
  const std::string copy = programPath(dir.path("copy.iso"));
  ToolRun copied = runTool({"apply", programPath(patch), programPath(image), "--output", copy});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, programPath(patch) + " is already applied to " + programPath(image) + ": no copy written to " +
                            copy + "; " + programPath(image) + " is unchanged\n");
  EXPECT_EQ(copied.err, "");
  EXPECT_FALSE(fs::exists(dir.path("copy.iso")));
  EXPECT_EQ(imageDigest(image), patched);

  const ImageDigest otherBefore = imageDigest(other);
  report = checkJson(patch, other, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(report["result"], "stops");
  EXPECT_EQ(identities(report), (std::vector<std::string>{"differs"}));
  ToolRun refused = runTool({"apply", programPath(patch), programPath(other)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("The file 00001000 of the ISO is not the one this patch was made for\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(imageDigest(other), otherBefore);
  // An author who changed the file on purpose.
  EXPECT_EQ(runTool({"apply", programPath(patch), programPath(other), "--ignore-identity"}).status, 0);
  EXPECT_NE(imageDigest(other), otherBefore);
}

TEST(ToolRun, AnUpgradedImageHoldsWhatTheNewRevisionAloneLeaves) {
  TempDir dir;
  std::string original = dir.path("original.iso");
  makeImage(original);
  std::string oldPatch = dir.path("old.vt2p"), newPatch = dir.path("new.vt2p");
  // The old revision changes 0x1000, 0x1001, 0x3001 and the archive's 0x2002; the new one changes
  // 0x1000 and 0x2002 otherwise, 0x3000 for the first time, and leaves 0x1001, 0x3001 alone.
  std::string oldManifest = writeManifest(dir, "old",
                                          {{"0x1000", "", "51", ""},
                                           {"0x1001", "", "52:9000", ""},
                                           {"0x3001", "", "53:10", ""},
                                           {"0x2002", "0x2000", "54:100", ""}});
  std::string newManifest = writeManifest(
      dir, "new", {{"0x1000", "", "61:5000", ""}, {"0x2002", "0x2000", "62:200", ""}, {"0x3000", "", "63:10", ""}});
  ASSERT_EQ(runTool({"make", oldManifest, "-o", oldPatch, "--source", original}).status, 0);
  ToolRun made = runTool({"make", newManifest, "-o", newPatch, "--source", original, "--upgrade-from", oldPatch});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("2 of them put back files that " + oldPatch + " changes"), std::string::npos) << made.out;

  std::string upgraded = dir.path("upgraded.iso"), fresh = dir.path("fresh.iso");
  makeImage(upgraded);
  makeImage(fresh);
  ASSERT_EQ(runTool({"apply", oldPatch, upgraded}).status, 0);
  int status = -1;
  nlohmann::json report = checkJson(newPatch, upgraded, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(identities(report), (std::vector<std::string>{"previous", "previous", "matches", "previous", "previous"}));
  ASSERT_EQ(runTool({"apply", newPatch, upgraded}).status, 0);
  ToolRun applied = runTool({"apply", newPatch, fresh});
  ASSERT_EQ(applied.status, 0) << applied.err;
  std::map<std::string, std::string> fromOld = fileDigests(upgraded), fromOriginal = fileDigests(fresh);
  EXPECT_EQ(fromOld.size(), ROOT.size() + ARCHIVE.size());
  // The pool is no file: what is left of it depends on what the runs before took.
  fromOld.erase("10303F6F");
  fromOriginal.erase("10303F6F");
  EXPECT_EQ(fromOld, fromOriginal);
  // The files the new revision leaves alone are the original's again.
  std::map<std::string, std::string> before = fileDigests(original);
  EXPECT_EQ(fromOld["00001001"], before["00001001"]);
  EXPECT_EQ(fromOld["00003001"], before["00003001"]);
  EXPECT_NE(fromOld["00001000"], before["00001000"]);
  EXPECT_EQ(checkJson(newPatch, fresh, &status)["result"], "already_applied");

  ToolRun needsSource = runTool({"make", newManifest, "-o", dir.path("x.vt2p"), "--upgrade-from", oldPatch});
  EXPECT_EQ(needsSource.status, 1);
  EXPECT_FALSE(fs::exists(dir.path("x.vt2p")));
}

TEST(ToolRun, ARevisionThatOnlySetsAFlagIsAppliedOverTheOldOne) {
  struct Case {
    const char* name;
    bool againstSource;  // made with --source (and the new one --upgrade-from the old)
    std::string state;   // the item's identity on an image patched with the old revision
    std::string result;
    std::string flag;  // of the file after the new revision's apply
  } cases[] = {
      {"made against the source", true, "previous", "applies", "yes"},
      // Without the source the results are algorithm 1's, which leave the flag out, as ever.
      {"made from the data alone", false, "applied", "already_applied", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string original = dir.path("original.iso"), image = dir.path("disc.iso");
    makeImage(original);
    makeImage(image);
    std::string oldPatch = dir.path("old.vt2p"), newPatch = dir.path("new.vt2p");
    // The file grows out of its one sector into the pool.
    std::vector<std::string> oldMake = {"make", writeManifest(dir, "old", {{"0x1000", "", "41", ""}}), "-o", oldPatch};
    std::vector<std::string> newMake = {"make", writeManifest(dir, "new", {{"0x1000", "", "41", "", "1"}}), "-o",
                                        newPatch};
    if (c.againstSource) {
      oldMake.insert(oldMake.end(), {"--source", original});
      newMake.insert(newMake.end(), {"--source", original, "--upgrade-from", oldPatch});
    }
    ASSERT_EQ(runTool(oldMake).status, 0);
    ASSERT_EQ(runTool(newMake).status, 0);
    ASSERT_EQ(runTool({"apply", oldPatch, image}).status, 0);
    EXPECT_EQ(lsEntry(image, "00001000")[4], "-");
    int status = -1;
    nlohmann::json report = checkJson(newPatch, image, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(identities(report), std::vector<std::string>{c.state});
    EXPECT_EQ(report["result"], c.result);
    ToolRun applied = runTool({"apply", newPatch, image});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(lsEntry(image, "00001000")[4], c.flag);
    EXPECT_EQ(checkJson(newPatch, image, &status)["result"], "already_applied");
  }
}

// A flag-2 item kept in both revisions: on the source its file moves and takes the flag; on an image
// patched with the old revision the file holds that result already and the item is skipped, so both
// end alike, and the upgrade is made.
TEST(ToolRun, AnUpgradeIsJudgedAsItWillRun) {
  TempDir dir;
  std::string original = dir.path("original.iso"), upgraded = dir.path("upgraded.iso"), fresh = dir.path("fresh.iso");
  makeImage(original);
  makeImage(upgraded);
  makeImage(fresh);
  std::string oldPatch = dir.path("old.vt2p"), newPatch = dir.path("new.vt2p");
  ASSERT_EQ(runTool({"make", writeManifest(dir, "old", {{"0x1000", "", "41", "", "2"}}), "-o", oldPatch, "--source",
                     original})
                .status,
            0);
  ToolRun made =
      runTool({"make", writeManifest(dir, "new", {{"0x1000", "", "41", "", "2"}, {"0x3000", "", "43:10", ""}}), "-o",
               newPatch, "--source", original, "--upgrade-from", oldPatch});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(runTool({"apply", oldPatch, upgraded}).status, 0);
  EXPECT_EQ(lsEntry(upgraded, "00001000")[4], "yes");
  ToolRun applied = runTool({"apply", newPatch, upgraded});
  ASSERT_EQ(applied.status, 0) << applied.err;
  ASSERT_EQ(runTool({"apply", newPatch, fresh}).status, 0);
  std::map<std::string, std::string> fromOld = fileDigests(upgraded), fromOriginal = fileDigests(fresh);
  fromOld.erase("10303F6F");  // the pool is no file
  fromOriginal.erase("10303F6F");
  EXPECT_EQ(fromOld, fromOriginal);
  EXPECT_EQ(lsEntry(upgraded, "00001000")[4], "yes");
}

TEST(ToolRun, AnItemWhoseFlagTheImageDecidesGetsNoIdentity) {
  TempDir dir;
  std::string original = dir.path("original.iso"), patch = dir.path("fix.vt2p");
  makeImage(original);
  // Flag 2 sets the flag only when the file moves: one that fits its sectors moves only where they
  // are shared, which no digest of it tells; one that grows out of them always moves.
  ASSERT_EQ(
      runTool({"make", writeManifest(dir, "fix", {{"0x3000", "", "43:10", "", "2"}, {"0x1000", "", "41", "", "2"}}),
               "-o", patch, "--source", original})
          .status,
      0);
  ToolRun info = runTool({"info", patch});
  EXPECT_NE(info.out.find("00003000  -         data                   10       0          10     2  -\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("00001000  -         data                 3000       1        3000     2  source+result\n"),
            std::string::npos)
      << info.out;
}

TEST(ToolRun, AnUpgradeThatCannotLeaveAFileAsOnTheSourceIsRefusedWithTheFile) {
  // A file whose run would lie past the image's 32-bit sectors: summed in 32 bits, it named 0x3000's.
  const TestEntry beyond{0x4000, 3, 0, static_cast<std::uint32_t>(0x100000000ull - TEST_DATA_BASE + 64), 5};
  struct Case {
    const char* name;
    std::vector<ManifestItem> oldItems, newItems;
    std::string message;
  } cases[] = {
      {"a file the old revision linked and the new one leaves alone",
       {{"0x3001", "", "", "0x1001"}},
       {{"0x3000", "", "43:10", ""}},
       "The file 00003001 takes another aux from a link in the old revision, so no item can put it back. No patch "
       "written.\n"},
      {"a file the old revision linked and the new one writes",
       {{"0x3001", "", "", "0x1001"}},
       {{"0x3001", "", "43:10", ""}},
       "The patch would leave the file 00003001 otherwise on an image patched with the old revision than on the "
       "source image. No patch written.\n"},
      {"a file whose run lies past the image's sectors",
       {{"0x4000", "", "", "0x3001"}},
       {{"0x3000", "", "43:10", ""}},
       "The source image lacks the file 00004000 that the old revision changes. No patch written.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string original = dir.path("original.iso");
    makeImage(original, {beyond});
    std::string oldPatch = dir.path("old.vt2p"), newPatch = dir.path("new.vt2p");
    ASSERT_EQ(runTool({"make", writeManifest(dir, "old", c.oldItems), "-o", oldPatch, "--source", original}).status, 0);
    ToolRun made = runTool({"make", writeManifest(dir, "new", c.newItems), "-o", newPatch, "--source", original,
                            "--upgrade-from", oldPatch});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, c.message);
    EXPECT_FALSE(fs::exists(newPatch));
  }
}

TEST(ToolRun, AFileThatHoldsALaterItemsResultIsWrittenWhenALinkTakesItBetween) {
  TempDir dir;
  std::string original = dir.path("original.iso"), image = dir.path("disc.iso"), reference = dir.path("ref.iso");
  makeImage(original);
  makeImage(image);
  makeImage(reference);
  // F := A; G -> F; F := B, on an image whose F holds B already: G must still take A.
  std::string patch = dir.path("fix.vt2p"), onlyB = dir.path("b.vt2p");
  ASSERT_EQ(
      runTool({"make",
               writeManifest(dir, "fix",
                             {{"0x3000", "", "71:10", ""}, {"0x3001", "", "", "0x3000"}, {"0x3000", "", "72:20", ""}}),
               "-o", patch, "--source", original})
          .status,
      0);
  ASSERT_EQ(runTool({"make", writeManifest(dir, "b", {{"0x3000", "", "72:20", ""}}), "-o", onlyB}).status, 0);
  ASSERT_EQ(runTool({"apply", onlyB, image}).status, 0);
  int status = -1;
  nlohmann::json report = checkJson(patch, image, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report["result"], "applies");
  EXPECT_EQ(identities(report), (std::vector<std::string>{"applied", "matches", "matches"}));
  // The second write moves: the link shares its sectors now.
  EXPECT_EQ(identities(report, "road"), (std::vector<std::string>{"in place", "link", "pool"}));
  ToolRun applied = runTool({"apply", patch, image});
  EXPECT_EQ(applied.status, 0) << applied.err;
  ASSERT_EQ(runTool({"apply", patch, reference}).status, 0);
  std::map<std::string, std::string> got = fileDigests(image), expected = fileDigests(reference);
  EXPECT_EQ(got["00003001"], expected["00003001"]);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(checkJson(patch, image, &status)["result"], "already_applied");
}

TEST(ToolRun, MakeWithoutIdentityOrAgainstTheWrongImage) {
  TempDir dir;
  std::string original = dir.path("original.iso");
  makeImage(original);
  std::string manifest = writeManifest(dir, "fix", ITEMS);
  std::string plain = dir.path("plain.vt2p");
  ASSERT_EQ(runTool({"make", manifest, "-o", plain, "--no-identity"}).status, 0);
  ToolRun info = runTool({"info", plain});
  EXPECT_EQ(info.out.find("result"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("source"), std::string::npos) << info.out;

  std::string lacking = writeManifest(dir, "lacking", {{"0x4444", "", "41", ""}});
  ToolRun refused = runTool({"make", lacking, "-o", dir.path("lacking.vt2p"), "--source", original});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Unable to find the file 00004444 in the root table (item 0)\n"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("does not apply to the source image. No patch written.\n"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir.path("lacking.vt2p")));
  ToolRun tooLarge = runTool({"make", writeManifest(dir, "large", {{"0x1000", "", "41:300000", ""}}), "-o",
                              dir.path("large.vt2p"), "--source", original});
  EXPECT_EQ(tooLarge.status, 1);
  EXPECT_NE(tooLarge.err.find("would not fit in the source image"), std::string::npos) << tooLarge.err;
}

// An item that fits nowhere on the source image is a mistake of the manifest: its line, the item and
// its file, as every other mistake is told.
TEST(ToolRun, MakeNamesTheManifestLineOfEachItemThatWouldNotFit) {
  TempDir dir;
  std::string original = dir.path("original.iso");
  makeImage(original);
  struct Case {
    const char* name;
    std::vector<ManifestItem> items;
    std::string lines;  // standard error's lines after the patcher's own, with MANIFEST for the manifest's path
  } cases[] = {
      {"a root file",
       {{"0x1000", "", "41:300000", ""}},
       "MANIFEST:4: item 0: the file 00001000 would not fit in the source image\nNo patch written.\n"},
      {"an archive's file after one that fits, and a third",
       {{"0x1000", "", "41", ""}, {"0x2002", "0x2000", "42:300000", ""}, {"0x3000", "", "43:300000", ""}},
       "MANIFEST:8: item 1: the file 00002002 of archive 00002000 would not fit in the source image\n"
       "MANIFEST:13: item 2: the file 00003000 would not fit in the source image\nNo patch written.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string manifest = writeManifest(dir, "large", c.items), patch = dir.path("large.vt2p");
    ToolRun made = runTool({"make", manifest, "-o", patch, "--source", original});
    EXPECT_EQ(made.status, 1);
    std::string lines = c.lines;
    for (std::size_t at; (at = lines.find("MANIFEST")) != std::string::npos;) lines.replace(at, 8, manifest);
    ASSERT_GE(made.err.size(), lines.size()) << made.err;
    EXPECT_EQ(made.err.substr(made.err.size() - lines.size()), lines) << made.err;
    EXPECT_FALSE(fs::exists(patch));
  }
}

}  // namespace

namespace {

// A translation made against the original image, and an add-on made against the translated one: its
// item for 0x3000 expects the translation's result, which places it after the translation.
struct Stack {
  TempDir dir;
  std::string original = dir.path("original.iso"), translated = dir.path("translated.iso");
  std::string translation = dir.path("translation.vt2p"), addOn = dir.path("add-on.vt2p");
  Stack() {
    makeImage(original);
    EXPECT_EQ(
        runTool({"make", writeManifest(dir, "translation", {{"0x1000", "", "41", ""}, {"0x3000", "", "43:10", ""}}),
                 "-o", translation, "--source", original})
            .status,
        0);
    EXPECT_EQ(runTool({"apply", translation, original, "-o", translated}).status, 0);
    EXPECT_EQ(runTool({"make", writeManifest(dir, "add-on", {{"0x3000", "", "53:20", ""}, {"0x3001", "", "54:10", ""}}),
                       "-o", addOn, "--source", translated})
                  .status,
              0);
  }
  // The image the two give applied one after the other, each as its own run.
  std::string oneAfterTheOther() {
    std::string image = dir.path("sequential.iso");
    makeImage(image);
    EXPECT_EQ(runTool({"apply", translation, image}).status, 0);
    EXPECT_EQ(runTool({"apply", addOn, image}).status, 0);
    return image;
  }
};

TEST(ToolRun, AStackInOneRunGivesTheImageOfItsPatchesOneAfterTheOther) {
  Stack stack;
  const ImageDigest sequential = imageDigest(stack.oneAfterTheOther());
  for (bool givenInOrder : {true, false}) {
    SCOPED_TRACE(givenInOrder);
    std::string image = stack.dir.path("stacked.iso");
    makeImage(image);
    std::vector<std::string> patches = {stack.translation, stack.addOn};
    if (!givenInOrder) std::swap(patches[0], patches[1]);
    std::vector<std::string> check = {"check", "--json"};
    check.insert(check.end(), patches.begin(), patches.end());
    check.push_back(image);
    ToolRun checked = runTool(check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    nlohmann::json report = nlohmann::json::parse(checked.out);
    EXPECT_EQ(report["result"], "applies");
    EXPECT_EQ(report["order"], (nlohmann::json{stack.translation, stack.addOn}));
    std::vector<std::string> apply = {"apply"};
    apply.insert(apply.end(), patches.begin(), patches.end());
    apply.push_back(image);
    ToolRun applied = runTool(apply);
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(imageDigest(image), sequential);
    std::filesystem::remove(image);
  }
}

// The same patches over an image that holds the first already, and one that holds both.
TEST(ToolRun, AStackSaysWhichOfItsPatchesWereAppliedAlready) {
  Stack stack;
  std::string image = stack.dir.path("disc.iso");
  makeImage(image);
  ASSERT_EQ(runTool({"apply", stack.translation, image}).status, 0);
  ToolRun rest = runTool({"apply", stack.addOn, stack.translation, image});
  EXPECT_EQ(rest.status, 0) << rest.err;
  EXPECT_NE(rest.out.find(stack.translation + " is applied to " + image + " already\n"), std::string::npos) << rest.out;
  EXPECT_EQ(imageDigest(image), imageDigest(stack.oneAfterTheOther()));
  const ImageDigest stacked = imageDigest(image);
  ToolRun again = runTool({"apply", stack.translation, stack.addOn, image});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            stack.translation + " + " + stack.addOn + " is already applied to " + image + ": nothing was changed\n");
  EXPECT_EQ(imageDigest(image), stacked);
}

TEST(ToolRun, TwoPatchesOfAStackThatChangeOneFileWithNeitherMadeForTheOtherWriteNothing) {
  Stack stack;
  std::string rival = stack.dir.path("rival.vt2p");
  ASSERT_EQ(runTool({"make", writeManifest(stack.dir, "rival", {{"0x3000", "", "63:10", ""}}), "-o", rival, "--source",
                     stack.original})
                .status,
            0);
  std::string image = stack.dir.path("disc.iso");
  makeImage(image);
  const ImageDigest before = imageDigest(image);
  const std::string said = "The patches " + stack.translation + " and " + rival +
                           " both change the file 00003000: " + rival + " was not made for the image " +
                           stack.translation + " leaves\n";
  ToolRun check = runTool({"check", stack.translation, rival, image});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find(said), std::string::npos) << check.err;
  ToolRun apply = runTool({"apply", stack.translation, rival, image});
  EXPECT_EQ(apply.status, 1);
  EXPECT_EQ(apply.err, said + "Nothing was written to " + image + "\n");
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(fs::exists(image + ".vt2undo"));
}

// Cut off at any write, a stacked run leaves the image as it was (its journal puts it back) or with
// every patch applied, never some of them.
TEST(ToolRun, AStackCutOffAtAnyWriteIsAllOrNothing) {
  Stack stack;
  const ImageDigest stacked = imageDigest(stack.oneAfterTheOther());
  int cuts = 0;
  for (int crashAt = 1; crashAt < 64; ++crashAt) {
    SCOPED_TRACE(crashAt);
    std::string image = stack.dir.path("cut.iso"), journal = image + ".vt2undo";
    fs::remove(image);
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    ToolRun cut = runCrashableTool({"apply", stack.addOn, stack.translation, image}, crashAt);
    ASSERT_TRUE(cut.status == 0 || cut.status == 78) << cut.err;
    if (!fs::exists(journal)) {
      EXPECT_EQ(imageDigest(image), stacked);
      break;
    }
    ++cuts;
    ToolRun back = runTool({"undo", journal, image});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(imageDigest(image), before);
  }
  EXPECT_GE(cuts, 5);
}

}  // namespace
