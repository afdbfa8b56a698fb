// vt2tool end to end: the real program on small manifests, patches and sparse disc images, and
// the real patcher applying a patch that vt2tool made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

// Entries count sectors from TEST_DATA_BASE, while tables are written at absolute sectors, so the
// base has to be added for the archive's table.
constexpr std::uint32_t ARCHIVE_SECTOR = 32;  // relative; the archive's table lies at its first sector

// Root: two files, an archive of 8 sectors and a pool of 100 sectors. Archive: two files.
const std::vector<TestEntry> ROOT = {
    {0x1000, 0x0001, 0, 16, 11},
    {0x1001, 0x0001, 1, 17, 3000},
    {0x2000, 0x0002, 7, ARCHIVE_SECTOR, 8 * 2048},
    {TEST_POOL_ID, 0, 99, 1024, 0},
};
// An entry holds id, aux, blocks, sector and size. Blocks is one less than the number of sectors,
// so 0 means one sector and the archive's 7 means eight, 32 to 39. The table takes sector 32 and
// these two files sit at 33 and 34, inside that run.
const std::vector<TestEntry> ARCHIVE = {
    {0x2001, 0x0010, 0, 33, 5},
    {0x2002, 0x0020, 0, 34, 7},
};

// Builds a fresh image with both tables and fills the four files' runs, each with its own seed so
// that a read from the wrong run shows. The given root must keep two ordinary files as its first
// two entries, since both are filled; entries after them get a place in the table but no content
// here.
void makeImage(const std::string& path, const std::vector<TestEntry>& root = ROOT) {
  createSparseImage(path);
  writeTestTable(path, TEST_ROOT_SECTOR, root);
  writeTestTable(path, TEST_DATA_BASE + ARCHIVE_SECTOR, ARCHIVE);
  fillRun(path, root[0], 1);
  fillRun(path, root[1], 2);
  fillRun(path, ARCHIVE[0], 3);
  fillRun(path, ARCHIVE[1], 4);
}

// Names what lies directly in the folder, a subfolder by its name alone. Directory iteration has
// no fixed order, so the names are sorted to make comparisons with a written list hold.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The line of `text` that contains `part`, or "" when none does.
std::string lineWith(const std::string& text, const std::string& part) {
  std::size_t at = text.find(part);
  if (at == std::string::npos) return "";
  std::size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // When the last line has no "\n", find gives npos and the huge count is cut down by substr to
  // the end of the text.
  return text.substr(start, text.find('\n', at) - start);
}

// One patch goes through make, info, the patcher, ls and extract, each step reading what the one
// before it left. The three items cover data that outgrows its run, data that fits inside an
// archive, and a link to another entry.
TEST(ToolRoundTrip, MadePatchShowsInInfoAppliesWithThePatcherAndListsInLs) {
  TempDir dir;
  const std::vector<unsigned char> title = patternBytes(3000, 9);  // 2 sectors: outgrows its 1, goes to the pool
  const std::vector<unsigned char> script = patternBytes(100, 7);  // fits the file's one sector
  writeWholeFile(dir.path("title.bin"), title);
  fs::create_directory(dir.path("text"));
  writeWholeFile(dir.path("text/script.bin"), script);
  writeWholeFile(dir.path("m.toml"), std::string(R"(author = "Tester"
revision = -7
changelog = ["First", "Second"]
credits = ["Crew"]
other_info = """Line one
Line two"""

[[items]]
file = "0x1000"
data = "title.bin"
entry_size = 1234
flag = 1

[[items]]
file = "0x2002"
archive = "0x2000"
data = "text/script.bin"
flag = 2

[[items]]
file = "0x2001"
archive = "0x2000"
link = "0x2002"
)"));
  const std::string patch = dir.path("out.vt2p");
  ToolRun made = runTool({"make", dir.path("m.toml"), "-o", patch});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Wrote " + patch + ": 3 items, " + std::to_string(fs::file_size(patch)) + " bytes\n");
  // Listing the whole folder shows that make left no temporary file beside the patch.
  EXPECT_EQ(filesIn(dir.root), (std::vector<std::string>{"m.toml", "out.vt2p", "text", "title.bin"}));

  ToolRun info = runTool({"info", patch});
  EXPECT_EQ(info.status, 0) << info.err;
  // The blocks column is again sectors less one: 3000 bytes need two sectors and show 1, 100 bytes
  // need one and show 0. The size is entry_size where the manifest gives it, 1234 here, and
  // otherwise the data's length. A link carries no data, so its columns hold dashes.
  EXPECT_EQ(info.out,
            "Author: Tester\n"
            "Revision: -7\n"
            "Changelog (2):\n  1. First\n  2. Second\n"
            "Credits (1):\n  1. Crew\n"
            "Other info:\n  Line one\n  Line two\n"
            "Items (3):\n"
            "index  file      archive   kind               length  blocks        size  flag  identity\n"
            "    0  00001000  -         data                 3000       1        1234     1  result\n"
            "    1  00002002  00002000  data                  100       0         100     2  result\n"
            "    2  00002001  00002000  link 00002002           -       -           -     -  -\n");

  const std::string image = dir.path("disc.iso");
  makeImage(image);
  // The patch is given as an argument, the image's path as a line typed at the patcher's prompt.
  ProgramRun run = runPatcher({programPath(patch)}, {typedLine(programPath(image))});
  ASSERT_TRUE(run.sawNotice) << run.output;
  EXPECT_NE(run.output.find("Game patched without errors"), std::string::npos) << run.output;

  ToolRun root = runTool({"ls", image});
  EXPECT_EQ(root.status, 0) << root.err;
  // The title took the first two sectors of the pool. Its entry now begins at 1024, and the pool
  // begins at 1026 with blocks 99 - 2 = 97 (0x61), which is 98 sectors. In 0x4001 the low part, 1,
  // means two sectors, and 0x4000 is what the flag column shows as "yes". The size is the
  // manifest's 1234, not the 3000 bytes of data.
  EXPECT_EQ(root.out,
            "Root table at sector 1840: 4 entries\n"
            "index  id        aux   blocks  flag  sectors      sector        size\n"
            "    0  00001000  0001  0x4001  yes         2        1024        1234\n"
            "    1  00001001  0001  0x0001  -           2          17        3000\n"
            "    2  00002000  0002  0x0007  -           8          32       16384\n"
            "    3  10303F6F  0000  0x0061  -          98        1026           0  pool: 98 sectors left, 97 usable\n");
  ToolRun archive = runTool({"ls", image, "--archive", "2000"});
  EXPECT_EQ(archive.status, 0) << archive.err;
  // The linked 0x2001 now has the aux, sector and size of 0x2002, so both entries share the run at
  // 34. Its size is 100, that of the new script and not the old 7. The header gives the absolute
  // sector: 671725 is the data base 671693 plus 32.
  EXPECT_EQ(archive.out,
            "Table of archive 00002000 at sector 671725: 2 entries\n"
            "index  id        aux   blocks  flag  sectors      sector        size\n"
            "    0  00002001  0020  0x0000  -           1          34         100\n"
            "    1  00002002  0020  0x0000  -           1          34         100\n");

  // The files the patch wrote read back: trimmed to the entry's size, or as the whole run.
  ToolRun trimmed =
      runTool({"extract", image, "0x2002", "--archive", "0x2000", "-o", dir.path("script.out"), "--trim"});
  EXPECT_EQ(trimmed.status, 0) << trimmed.err;
  EXPECT_EQ(readWholeFile(dir.path("script.out")), script);
  // An id may be written without "0x" and is still read as hex. Without --trim the whole run of
  // two sectors is copied, 4096 bytes, whatever size the entry states.
  ToolRun whole = runTool({"extract", image, "1000", "-o", dir.path("title.out")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "Wrote 4096 bytes of file 00001000 to " + dir.path("title.out") + "\n");
  std::vector<unsigned char> expected = title;
  expected.resize(4096, 0);  // the pool was cleared before the file went there
  EXPECT_EQ(readWholeFile(dir.path("title.out")), expected);
}

// One faulty manifest and the start of the complaint expected for it. The message is searched for
// as a part of standard error, so it may stop early; where it ends after the line number, the
// wording is left open and just the line is checked.
struct BadManifest {
  const char* name;
  const char* text;
  const char* message;  // expected on standard error, after "PATH:"
};

const char* const HEAD = "author = \"a\"\nrevision = 1\n";

const BadManifest BAD_MANIFESTS[] = {
    {"UnknownTopKey", "author = \"a\"\nrevison = 1\n", "m.toml:2: unknown key \"revison\""},
    {"UnknownItemKey", "[[items]]\nfile = \"0x1\"\ndata = \"small.bin\"\nsize = 3\n", "m.toml:6: unknown key \"size\""},
    {"MissingFileId", "[[items]]\ndata = \"small.bin\"\n", "m.toml:3: item has no file id"},
    {"DecimalFileId", "[[items]]\nfile = 4096\ndata = \"small.bin\"\n", "m.toml:4: file must be a hex string"},
    {"BadHexDigit", "[[items]]\nfile = \"0x12G\"\ndata = \"small.bin\"\n", "m.toml:4: file \"0x12G\" is not an id"},
    {"NineDigitId", "[[items]]\nfile = \"0x123456789\"\ndata = \"small.bin\"\n",
     "m.toml:4: file \"0x123456789\" is not"},
    {"ZeroArchive", "[[items]]\nfile = \"0x1\"\narchive = \"0x0\"\ndata = \"small.bin\"\n",
     "m.toml:5: archive 0 means none"},
    {"MissingDataFile", "[[items]]\nfile = \"0x1\"\ndata = \"absent.bin\"\n", "m.toml:5: cannot read data file"},
    {"DataIsAFolder", "[[items]]\nfile = \"0x1\"\ndata = \"folder\"\n", "m.toml:5: cannot read data file"},
    {"DataTooLarge", "[[items]]\nfile = \"0x1\"\ndata = \"big.bin\"\n", "m.toml:5: data file "},
    {"DataAndLink", "[[items]]\nfile = \"0x1\"\ndata = \"small.bin\"\nlink = \"0x2\"\n",
     "m.toml:3: item has both data and link"},
    {"NeitherDataNorLink", "[[items]]\nfile = \"0x1\"\n", "m.toml:3: item has neither data nor link"},
    {"LinkWithFlag", "[[items]]\nfile = \"0x1\"\nlink = \"0x2\"\nflag = 1\n", "m.toml:6: a link item takes no flag"},
    {"FlagOutOfRange", "[[items]]\nfile = \"0x1\"\ndata = \"small.bin\"\nflag = 3\n",
     "m.toml:6: flag 3 is out of range (0 to 2)"},
    {"NegativeEntrySize", "[[items]]\nfile = \"0x1\"\ndata = \"small.bin\"\nentry_size = -1\n",
     "m.toml:6: entry_size -1 is out"},
    {"ItemsNotAnArray", "[items]\nfile = \"0x1\"\n", "m.toml:3: items must be written as [[items]] tables"},
    {"ChangelogNotAList", "changelog = \"x\"\n", "m.toml:3: changelog must be an array of strings"},
    {"ZeroByteInText", "credits = [\"ok\", \"a\\u0000b\"]\n", "m.toml:3: each credits entry holds a zero byte"},
    {"TomlSyntax", "other_info = \"unterminated\n", "m.toml:3: "},
    {"DuplicateKey", "revision = 2\n", "m.toml:3: "},
    // Inputs that once crashed the TOML reader or ran it out of stack.
    {"TripleBracket", "[[[a]]\n", "m.toml:3: "},
    {"DateThenNumber", "a=1979-05-27 1\n", "m.toml:3: "},
    {"BrokenTime", "a=1979-05-27T.7:\n", "m.toml:3: "},
    {"NonAsciiKey", "\xC5\xBE = 1\n", "m.toml:3: "},
    {"CombiningMarkKey",
     "\xCC\x81"
     "a = 1\n",
     "m.toml:3: "},
    {"InvalidUtf8InString", "other_info = '\xD9\xD8'\n", "m.toml:3: the manifest is not valid UTF-8 here"},
    {"NestedTooDeep",
     "a = "
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
     "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n",
     "m.toml:3: arrays, inline tables or dotted keys nested more than 64 deep"},
};

std::string manifestText(const BadManifest& c) {
  std::string text = c.text;
  // Cases about the header keys bring their own; the others get a valid head.
  return text.rfind("author", 0) == 0 ? text : HEAD + text;
}

// Runs every bad manifest in one folder, with an earlier patch already at the output path. Each
// must exit with 1, name its line, and leave both that patch and the list of files as they were.
TEST(ToolMake, ManifestMistakesNameTheirLineAndWriteNoPatch) {
  TempDir dir;
  writeWholeFile(dir.path("small.bin"), patternBytes(10, 1));
  writeWholeFile(dir.path("big.bin"), std::vector<unsigned char>{});
  // 0x4000 sectors of 2048 bytes make 33554432 bytes, a length make must refuse. Setting the
  // length saves the test from building that much data in memory.
  fs::resize_file(dir.path("big.bin"), 0x4000u * 2048u);
  fs::create_directory(dir.path("folder"));
  writeWholeFile(dir.path("out.vt2p"), std::string("the previous patch"));
  // Taken before m.toml is first written, which is why m.toml is removed from the later list
  // before the two are compared.
  const std::vector<std::string> before = filesIn(dir.root);
  for (const BadManifest& c : BAD_MANIFESTS) {
    SCOPED_TRACE(c.name);
    writeWholeFile(dir.path("m.toml"), manifestText(c));
    ToolRun run = runTool({"make", dir.path("m.toml"), "-o", dir.path("out.vt2p")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir.root + "/" + c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No patch written."), std::string::npos) << run.err;
    EXPECT_EQ(readWholeText(dir.path("out.vt2p")), "the previous patch");
    std::vector<std::string> after = filesIn(dir.root);
    after.erase(std::remove(after.begin(), after.end(), "m.toml"), after.end());
    EXPECT_EQ(after, before) << "a failed make leaves no file behind";
  }
}

TEST(ToolMake, EveryMistakeIsReportedInLineOrder) {
  TempDir dir;
  writeWholeFile(dir.path("m.toml"), std::string("revision = 2147483648\n[[items]]\nfile = \"0x1\"\nbogus = 1\n"));
  ToolRun run = runTool({"make", dir.path("m.toml"), "-o", dir.path("p")});
  const std::string m = dir.path("m.toml");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, m + ":1: the manifest has no author (author = \"...\")\n" + m +
                         ":1: revision 2147483648 is out of range (-2147483648 to 2147483647)\n" + m +
                         ":2: item has neither data nor link\n" + m +
                         ":4: unknown key \"bogus\" (an item takes file, archive, data, entry_size, flag, link)\n"
                         "No patch written.\n");
  EXPECT_FALSE(fs::exists(dir.path("p")));
}

TEST(ToolMake, OutputIsReplacedWholeOrNotAtAll) {
  TempDir dir;
  const std::string manifest = dir.path("m.toml");
  // The head alone is a complete manifest: a patch without items can be made, as the --force run
  // below shows.
  writeWholeFile(manifest, std::string(HEAD));
  // A folder that does not exist: nothing can be created, and the failure says so.
  ToolRun missing = runTool({"make", manifest, "-o", dir.path("no/such/p.vt2p")});
  // Status 2 stands for a failure to read or write, status 1 for a mistake in what the user asked.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("No patch written."), std::string::npos) << missing.err;
  // The manifest itself as the output would be lost, so it is refused.
  ToolRun self = runTool({"make", manifest, "-o", manifest});
  EXPECT_EQ(self.status, 1);
  // The bytes are compared as well as the status, because a refusal after the file had been opened
  // for writing would come too late.
  EXPECT_EQ(readWholeText(manifest), HEAD);
  // An existing patch is replaced only with --force, and no temporary stays beside it.
  writeWholeFile(dir.path("p.vt2p"), std::string("old"));
  ToolRun kept = runTool({"make", manifest, "-o", dir.path("p.vt2p")});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(readWholeText(dir.path("p.vt2p")), "old");
  ToolRun replaced = runTool({"make", manifest, "-o", dir.path("p.vt2p"), "--force"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(readWholeText(dir.path("p.vt2p")), "old");
  EXPECT_EQ(filesIn(dir.root), (std::vector<std::string>{"m.toml", "p.vt2p"}));
  // The manifest cannot be read at all: an I/O failure.
  EXPECT_EQ(runTool({"make", dir.path("absent.toml"), "-o", dir.path("q")}).status, 2);
}

// Makes one good patch and derives damaged ones from it. Standard error is compared whole, and
// standard output must stay empty: nothing of a patch may be printed before it has passed the
// checks.
TEST(ToolInfo, RefusesWhatThePatcherRefusesWithItsMessages) {
  TempDir dir;
  const std::string manifest = dir.path("m.toml");
  writeWholeFile(manifest, std::string(HEAD) + "[[items]]\nfile = \"0x1\"\ndata = \"d.bin\"\n");
  writeWholeFile(dir.path("d.bin"), patternBytes(50, 3));
  ASSERT_EQ(runTool({"make", manifest, "-o", dir.path("good")}).status, 0);
  std::vector<unsigned char> good = readWholeFile(dir.path("good"));
  // The key is aligned with the end, so a patch cut by 8 bytes past its 16-byte seal keeps its magic
  // but loses data.
  writeWholeFile(dir.path("cut"), std::vector<unsigned char>(good.begin(), good.end() - 24));
  writeWholeFile(dir.path("notpatch"), std::string("plain text, not a patch"));
  // The author's one letter changed (on the scrambled file, the same bit of the text): only the seal tells.
  std::vector<unsigned char> flipped = good;
  // The author "a" (0x61) turns into "A" (0x41), still a proper text of the same length, so no
  // check of the patch's structure can object.
  flipped[16] ^= 0x20;
  writeWholeFile(dir.path("flipped"), flipped);

  // A patch that cannot be opened gives status 2; one that was read and found wrong gives 1. The
  // name of each file begins the message, except where opening it failed.
  struct Case {
    std::string path;
    int status;
    std::string err;
  } cases[] = {
      {dir.path("absent"), 2, "Unable to open " + dir.path("absent") + "\n"},
      {dir.path("notpatch"), 1, dir.path("notpatch") + " is an invalid patch of Vantarra II\n"},
      {dir.path("cut"), 1, dir.path("cut") + " is a damaged patch of Vantarra II (item 0: data outside the file)\n"},
      {dir.path("flipped"), 1,
       dir.path("flipped") + " is a damaged patch of Vantarra II (its seal does not match its bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun run = runTool({"info", c.path});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ToolInfo, ControlCharactersOfPatchTextsCannotReachTheTerminal) {
  TempDir dir;
  // The doubled backslashes leave the escapes for the TOML reader to turn into real characters.
  // ESC followed by [2J would clear a terminal, and 0x07 would ring its bell.
  writeWholeFile(dir.path("m.toml"), std::string("author = \"a\\u001B[2Jb\\u0007\"\nrevision = 1\n"));
  ASSERT_EQ(runTool({"make", dir.path("m.toml"), "-o", dir.path("p")}).status, 0);
  ToolRun run = runTool({"info", dir.path("p")});
  // Each control character comes out as four visible ones, such as \x1B, while the "[2J" after it
  // stays as plain text.
  EXPECT_EQ(lineWith(run.out, "Author"), "Author: a\\x1B[2Jb\\x07");
}

TEST(ToolList, MarksOnlyThePoolAndRefusesWhatItCannotList) {
  TempDir dir;
  const std::string image = dir.path("disc.iso");
  std::vector<TestEntry> root = ROOT;
  root.push_back({TEST_POOL_ID, 0, 5, 2000, 0});  // a second entry with the pool's id is not the pool
  makeImage(image, root);
  ToolRun run = runTool({"ls", image});
  EXPECT_EQ(run.status, 0) << run.err;
  // Blocks 99 means 100 sectors, and the usable count is one lower than the sectors left. The
  // leading spaces and index in the search text tell entry 3 from entry 4, which has the same id.
  EXPECT_NE(lineWith(run.out, "    3  10303F6F").find("pool: 100 sectors left, 99 usable"), std::string::npos);
  EXPECT_EQ(lineWith(run.out, "    4  10303F6F").find("pool"), std::string::npos) << run.out;

  // Far too short to reach sector 1840, so reading the root table fails.
  writeWholeFile(dir.path("small"), std::string("not a disc image"));
  // An id is shown padded to eight digits, so 9999 appears as 00009999. "0x" alone has no digits
  // and is refused, and 0 is refused because it stands for the root table. These are user mistakes
  // with status 1, whereas an image that cannot be read gives 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"ls", image, "--archive", "9999"}, 1, "", "No internal archive 00009999 in the root table\n"},
      {{"ls", image, "--archive", "0x"}, 1, "", "Not an archive id: 0x (1 to 8 hex digits)\n"},
      {{"ls", image, "--archive", "0"}, 1, "", "Archive id 0 means the root table; leave --archive out instead\n"},
      // The image layer's stop, whose message goes with the other errors; the I/O status.
      {{"ls", dir.path("small")}, 2, "", "Unable to read the file table at sector 1840\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolRun r = runTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  ToolRun absent = runTool({"ls", dir.path("absent.iso")});
  EXPECT_EQ(absent.status, 2);
  EXPECT_NE(absent.err.find("Unable to open the image " + dir.path("absent.iso")), std::string::npos);
}

// Covers whole and trimmed copies from the root table and the archive, then an entry with an
// impossible size, a file that is not in the table, and the image named as its own output. The
// steps share one image and one output path, so their order matters.
TEST(ToolExtract, CopiesTheRunAndNeverHarmsTheImage) {
  TempDir dir;
  const std::string image = dir.path("disc.iso");
  makeImage(image);
  const std::string out = dir.path("out.bin");
  // 0x1001: 2 sectors, size 3000; 0x1000: 1 sector, size 11; 0x2001 in the archive: size 5.
  const std::vector<unsigned char> run1001 = readRelativeSectors(image, 17, 2);
  // The expected bytes do not come from the tool: the run of 0x1001 is read straight from the
  // image, and the archive file's five bytes are the pattern with seed 3 that makeImage put there.
  struct Case {
    std::vector<std::string> args;
    std::vector<unsigned char> expected;
  } cases[] = {
      {{"1001"}, run1001},
      {{"1001", "--trim"}, std::vector<unsigned char>(run1001.begin(), run1001.begin() + 3000)},
      {{"0x2001", "--archive", "0x2000", "--trim"}, patternBytes(5, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args{"extract", image};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out, "--force"});  // each case writes over the one before
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Comparing whole files also proves that a shorter copy replaces a longer one: after 4096
    // bytes come 3000, then 5, with no old tail left.
    EXPECT_EQ(readWholeFile(out), c.expected);
  }
  // An entry whose size exceeds its run keeps the whole run under --trim.
  std::vector<TestEntry> root = ROOT;
  root[0].size = 99999;
  // Just the root table is rewritten; the files' runs stay as makeImage filled them.
  writeTestTable(image, TEST_ROOT_SECTOR, root);
  EXPECT_EQ(runTool({"extract", image, "1000", "--trim", "-o", out, "-f"}).status, 0);
  // The stated size of 99999 is more than the single sector of the run, so the copy stops at 2048
  // bytes and does not go on into the next file's sectors.
  EXPECT_EQ(readWholeFile(out).size(), 2048u);

  // Without this the file from the step before would still be there, and the check that none was
  // created would fail.
  fs::remove(out);
  // 0x2002 exists inside the archive, but without --archive the search stays in the root table.
  ToolRun missing = runTool({"extract", image, "0x2002", "-o", out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "No file 00002002 in the root table\n");
  EXPECT_FALSE(fs::exists(out));
  // Writing the copy over the image would destroy the image.
  const std::vector<unsigned char> table = readBytesAt(image, TEST_ROOT_SECTOR * TEST_SECTOR, 4 + 16 * ROOT.size());
  ToolRun self = runTool({"extract", image, "1000", "-o", image});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(fs::file_size(image), TEST_IMAGE_BYTES);
  // Size and root table stand in for the whole image: a copy written over it would have changed
  // the size to one sector and put file data at the front.
  EXPECT_EQ(readBytesAt(image, TEST_ROOT_SECTOR * TEST_SECTOR, 4 + 16 * ROOT.size()), table);
}

// An entry's sector plus the data base, summed in 32 bits, would wrap round to the root table's sector.
TEST(ToolExtract, AnEntryPastTheLastSectorIsNeverReadAsAnotherSector) {
  TempDir dir;
  const std::string image = dir.path("disc.iso");
  // With base 671693 and root table 1840 this is 4294297443. Adding the base gives 2^32 + 1840,
  // which in 32 bits is 1840 again. The sum is worked out in 64 bits, since 2^32 itself does not
  // fit in 32, and the result does fit.
  const std::uint32_t wrapsToRootTable = static_cast<std::uint32_t>((1ull << 32) - TEST_DATA_BASE + TEST_ROOT_SECTOR);
  std::vector<TestEntry> root = ROOT;
  // Blocks 0 makes it a run of one sector, so nothing but its position is out of order.
  root.push_back({0x5000, 2, 0, wrapsToRootTable, 11});
  makeImage(image, root);
  // The same entry is tried as an archive and as a file. ls refuses it from the entry alone and
  // gives status 1; extract fails at the read and gives 2. Had the sum wrapped, both would have
  // found the root table's bytes and carried on.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"ls", image, "--archive", "5000"},
       1,
       "The entry of archive 00005000 points past the last sector a table can begin at\n"},
      {{"extract", image, "5000", "-o", dir.path("out.bin")},
       2,
       "Unable to read the 1 sectors of file 00005000 from relative sector " + std::to_string(wrapsToRootTable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // A failed read must not leave an empty or partial output file.
  EXPECT_FALSE(fs::exists(dir.path("out.bin")));
}

// The test creates none of the files named here. The status of 1, not the 2 of a failed read,
// shows that arguments and ids are checked before a file is opened.
TEST(ToolCommandLine, HelpSucceedsAndUsageMistakesAreUserErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shown;  // in standard output for help, in standard error otherwise
  } cases[] = {
      {{"--help"}, 0, "make"},
      {{"make", "--help"}, 0, "MANIFEST"},
      {{"info", "--help"}, 0, "PATCH"},
      {{"ls", "--help"}, 0, "--archive"},
      {{"extract", "--help"}, 0, "--trim"},
      {{}, 1, "subcommand"},
      {{"unpack"}, 1, "Unknown command unpack"},
      {{"make", "m.toml"}, 1, "--output"},
      {{"extract", "disc.iso", "zz", "-o", "x"}, 1, "Not a file id: zz"},
      {{"ls", "disc.iso", "--archive", ""}, 1, "an id cannot be empty"},
      {{"apply", "p.vt2p", "disc.iso", "--force"}, 1, "--output"},  // only a copy is written over a file
  };
  for (const Case& c : cases) {
    // front and back need at least one argument, so the case without arguments gets a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back());
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status);
    // Help belongs on standard output and mistakes on standard error, so text sent to the wrong
    // stream fails the case.
    EXPECT_NE((c.status == 0 ? run.out : run.err).find(c.shown), std::string::npos) << run.out << run.err;
  }
}

// Every command's help ends with what each exit status means for it, and offers --quiet.
TEST(ToolCommandLine, EveryHelpEndsWithTheExitStatuses) {
  // The empty name stands for the tool's own help, asked for without a command.
  for (const char* command : {"", "make", "diff", "info", "ls", "extract", "check", "apply", "undo"}) {
    SCOPED_TRACE(command);
    ToolRun run = runTool(*command ? std::vector<std::string>{command, "--help"} : std::vector<std::string>{"--help"});
    EXPECT_EQ(run.status, 0);
    std::size_t at = run.out.find("\nExit status:\n  0  ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // Skips the "\n" that the search matched, so the text begins at "Exit status:" and the entries
    // 1 and 2 are looked for after it.
    std::string statuses = run.out.substr(at + 1);
    std::size_t one = statuses.find("\n  1  "), two = statuses.find("\n  2  ");
    EXPECT_TRUE(one != std::string::npos && two != std::string::npos && one < two) << statuses;
    // Nothing but the statuses after them (an entry runs on in lines indented under its text).
    std::size_t end = statuses.find('\n', two + 1);
    // Walks from line to line, beginning after the first line of entry 2. Each must be indented by
    // five spaces as a continuation, or, in the tool's own help, begin with "Every". A blank line
    // or a further section fails. The walk ends at a final "\n" with nothing behind it.
    for (std::size_t line = end; line != std::string::npos && line + 1 < statuses.size();
         line = statuses.find('\n', line + 1))
      EXPECT_TRUE(statuses.compare(line + 1, 5, "     ") == 0 ||
                  (!*command && statuses.compare(line + 1, 5, "Every") == 0))
          << statuses;
    // The tool's own help is left out, as --quiet is required just in the help of the commands.
    if (*command) {
      EXPECT_NE(run.out.find("-q,--quiet"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
