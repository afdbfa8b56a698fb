// vt2tool check, apply and undo end to end: the dry run's roads against the tables a real apply
// leaves, the undo file that takes the image back, wrong images, and an undo cut off at every write.
// The ToolRunE2E tests also run against vt2tool.exe under Wine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "platform/platform.h"
#include "support/earlier_journal.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ARCHIVE_ID = 0x2000;
// Counted from TEST_DATA_BASE, as the sectors in the tables are: the archive's own table is laid
// at TEST_DATA_BASE + 32. The files inside the archive use that same base, not the archive's
// start, so their sectors 40 and 41 compare directly with the 16 or 1024 of the root.
constexpr std::uint32_t ARCHIVE_SECTOR = 32;

const std::vector<TestEntry> ROOT = {
    {0x1000, 1, 0, 16, 11}, {0x1001, 1, 2, 17, 3000},       {ARCHIVE_ID, 2, 7, ARCHIVE_SECTOR, 16384},
    {0x3000, 3, 0, 64, 5},  {TEST_POOL_ID, 0, 99, 1024, 0},
};
// Each file has a single sector, right after the archive's eight (32 to 39). With no spare sector
// at 41, the 3000 bytes that the test patch gives 0x2002 must move elsewhere.
const std::vector<TestEntry> ARCHIVE = {{0x2001, 0x10, 0, 40, 5}, {0x2002, 0x20, 0, 41, 7}};

// The runs are filled before the tables are written. The archive is itself a run of the root, so
// filling it later would cover the table that lies at its start. A test that wants an odd root
// table passes a changed copy of ROOT, or rewrites the table afterwards when the changed entry
// could not be filled.
void makeImage(const std::string& path, std::vector<TestEntry> root = ROOT) {
  createSparseImage(path);
  fillSeededRuns(path, root);
  fillSeededRuns(path, ARCHIVE);
  writeTestTable(path, TEST_ROOT_SECTOR, root);
  writeTestTable(path, TEST_DATA_BASE + ARCHIVE_SECTOR, ARCHIVE);
}

// An archive of 0 puts the item in the root table. The seed keeps only the low byte: 0x2002 + 0x40
// is 0x2042, cut to 0x42, and 0x1000 gives 0x40. Tests that look for the new bytes write those two
// seeds out by hand, so a change here has to reach them too.
PatchItemSource dataItem(std::uint32_t file, std::size_t length, std::uint32_t archive = 0) {
  // Seeded apart from the old runs' patterns (seeded by the id), so that every new byte differs.
  return {file, archive, 0, 0x5E000000 | file, 0, patternBytes(length, static_cast<unsigned char>(file + 0x40))};
}

// In place, into the pool, a link, in place leaving two sectors, into those two sectors.
std::string writePatch(const TempDir& dir, std::size_t poolFileLength = 3000) {
  PatchSource source;
  source.author = "tool";
  source.items = {dataItem(0x1000, 100),
                  dataItem(0x2002, poolFileLength, ARCHIVE_ID),
                  {0x2001, ARCHIVE_ID, 0x2002, 0, 0, {}},
                  dataItem(0x1001, 10),
                  dataItem(0x3000, 2048)};
  std::string path = dir.path("fix.vt2p");
  writeWholeFile(path, buildPatch(source));
  return path;
}

// A manifest of one item, rewritten in place on the test image, beside its data file.
std::string writeManifest(const TempDir& dir) {
  // The manifest names the data as plain d.bin while the tool is given the manifest by its full
  // path, so the two have to stay in one folder.
  writeWholeFile(dir.path("d.bin"), patternBytes(100, 5));
  std::string path = dir.path("m.toml");
  writeWholeFile(path, std::string("author = \"a\"\nrevision = 1\n[[items]]\nfile = \"0x1000\"\ndata = \"d.bin\"\n"));
  return path;
}

// Runs check with --json, hands its exit status back through the pointer and returns the parsed
// report. The text is tested with accept first, because parse would throw on bad JSON; then the
// test is marked failed and gets a null object, so callers assert the size of "items" before they
// index it.
nlohmann::json checkJson(const std::string& patch, const std::string& image, int* status) {
  ToolRun run = runTool({"check", "--json", programPath(patch), programPath(image)});
  *status = run.status;
  EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out << run.err;
  return nlohmann::json::accept(run.out) ? nlohmann::json::parse(run.out) : nlohmann::json();
}

// The same patch takes each road once, and in place twice, so one report covers them all. The
// expected figures follow from ROOT and writePatch; a change to either moves the sectors and pool
// counts below.
TEST(ToolRunE2E, CheckWorksTheRunOutAndWritesNothing) {
  TempDir dir;
  std::string image = dir.path("disc.iso");
  makeImage(image);
  std::string patch = writePatch(dir);
  const ImageDigest before = imageDigest(image);
  int status = -1;
  nlohmann::json report = checkJson(patch, image, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report["result"], "applies");
  // Asserted, not just expected: the checks below index up to item 4.
  ASSERT_EQ(report["items"].size(), 5u);
  std::vector<std::string> roads;
  for (const auto& item : report["items"]) roads.push_back(item["road"]);
  EXPECT_EQ(roads, (std::vector<std::string>{"in place", "pool", "link", "in place", "region"}));
  EXPECT_EQ(report["items"][1]["sector"], 1024);
  EXPECT_EQ(report["items"][1]["archive"], "00002000");
  EXPECT_TRUE(report["items"][0]["archive"].is_null());
  EXPECT_EQ(report["items"][2]["target"], "00002002");
  // Sector 17 is what 0x1001 keeps for its 10 bytes, so the region that it frees starts at 18.
  EXPECT_EQ(report["items"][4]["sector"], 18);
  EXPECT_EQ(report["pool"]["before"], 100);
  // 3000 bytes take two sectors of 2048, so 100 becomes 98. The link and the region take nothing
  // from the pool.
  EXPECT_EQ(report["pool"]["after"], 98);
  // Only lower bounds here: the pool file alone is 3000 bytes, and the journal has to be larger
  // than what is written. The exact byte and range counts are compared with a real apply in the
  // test of a cut-off run.
  EXPECT_GT(report["commit"]["bytes"], 3000);
  EXPECT_GT(report["commit"]["journal_bytes"], report["commit"]["bytes"]);
  EXPECT_TRUE(report["journal_found"].is_null());
  EXPECT_EQ(imageDigest(image), before);
}

// Check runs first, on the very image that apply then patches, which works because check leaves it
// unchanged. The sectors that it foretold are then compared with the tables read back from the
// patched image, so a plan that differs from the real run shows up here.
TEST(ToolRunE2E, ApplyLeavesTheTablesCheckForesawAndKeepsAnUndoFile) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), undo = dir.path("disc.undo");
  makeImage(image);
  std::string patch = writePatch(dir);
  int status = -1;
  nlohmann::json report = checkJson(patch, image, &status);
  ToolRun applied = runTool({"apply", programPath(patch), programPath(image), "--keep-undo", programPath(undo)});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("Undo file: " + programPath(undo)), std::string::npos) << applied.out;
  EXPECT_TRUE(fs::exists(undo));
  // The journal beside the image must be gone after a finished run, even though the kept undo file
  // stays.
  EXPECT_FALSE(fs::exists(image + ".vt2undo"));

  std::vector<TestEntry> root = readTestTable(image, TEST_ROOT_SECTOR);
  std::vector<TestEntry> archive = readTestTable(image, TEST_DATA_BASE + ARCHIVE_SECTOR);
  EXPECT_EQ(root[0].sector, ROOT[0].sector);                   // in place
  EXPECT_EQ(archive[1].sector, report["items"][1]["sector"]);  // pool
  EXPECT_EQ(archive[0].sector, archive[1].sector);             // link
  EXPECT_EQ(root[3].sector, report["items"][4]["sector"]);     // region
  // The pool's entry moves on by the two sectors taken: 1024 + 2.
  EXPECT_EQ(root[4].sector, 1026u);
  // 0x42 is the low byte of 0x2002 + 0x40, the seed that dataItem gives this file.
  EXPECT_TRUE(holdsFile(image, archive[1].sector, patternBytes(3000, 0x42)));
}

// Works on digests of the whole image, so a byte left changed outside the patched files, such as
// in a table, would be seen as well.
TEST(ToolRunE2E, UndoPutsTheImageBackByteForByte) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), undo = dir.path("disc.undo");
  makeImage(image);
  const ImageDigest before = imageDigest(image);
  std::string patch = writePatch(dir);
  ASSERT_EQ(runTool({"apply", programPath(patch), programPath(image), "--keep-undo", programPath(undo)}).status, 0);
  // Without this the test could pass on an apply that changed nothing, since undo would then have
  // nothing to prove.
  ASSERT_NE(imageDigest(image), before);

  ToolRun undone = runTool({"undo", programPath(undo), programPath(image)});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_NE(undone.out.find("Put back"), std::string::npos) << undone.out;
  EXPECT_EQ(imageDigest(image), before);
  // Undo leaves its file in place unless --remove is given, which is what lets the second run
  // below use it.
  EXPECT_TRUE(fs::exists(undo));
  // Again: nothing left to put back; --remove removes the undo file.
  ToolRun again = runTool({"undo", programPath(undo), programPath(image), "--remove"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to put back"), std::string::npos) << again.out;
  // --remove takes the file away even when there was nothing left to put back.
  EXPECT_FALSE(fs::exists(undo));
  EXPECT_EQ(imageDigest(image), before);
}

TEST(ToolRun, AWrongImageStopsTheListAndNeitherCheckNorApplyWritesAByte) {
  TempDir dir;
  std::string image = dir.path("other.iso");
  std::vector<TestEntry> root = ROOT;
  root[2].id = 0x2999;  // another release: the archive has another id
  makeImage(image, root);
  std::string patch = writePatch(dir);
  const ImageDigest before = imageDigest(image);

  ToolRun check = runTool({"check", patch, image});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("    0  00001000  -         unchecked  in place\n"
                           "    1  00002002  00002000  unchecked  missing archive\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("    2  "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("would stop at item 1"), std::string::npos) << check.out;
  EXPECT_NE(check.err.find("Unable to find the internal archive 00002000 in the root table (item 1)\n"),
            std::string::npos)
      << check.err;
  int status = -1;
  EXPECT_EQ(checkJson(patch, image, &status)["result"], "stops");
  EXPECT_EQ(status, 1);

  std::string undo = dir.path("other.undo");
  ToolRun apply = runTool({"apply", patch, image, "--keep-undo", undo});
  EXPECT_EQ(apply.status, 1);
  EXPECT_NE(apply.err.find("Unable to find the internal archive 00002000 in the root table (item 1)\n"),
            std::string::npos)
      << apply.err;
  EXPECT_NE(apply.err.find("Nothing was written"), std::string::npos) << apply.err;
  EXPECT_EQ(apply.out, "");
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(fs::exists(undo));
  EXPECT_FALSE(fs::exists(image + ".vt2undo"));
}

// Item 1's file lies in the archive: where its look-up ends is the road the check shows.
TEST(ToolRun, CheckShowsWhereAnArchivesFileWasNotFound) {
  const std::uint32_t pastTheSectors = 0xFFFFFFFF;  // its table would begin past the 32-bit sectors
  // The image's last sector, counted from TEST_DATA_BASE as table entries are. One sector is far
  // too small for the count written there.
  const std::uint32_t lastSector = static_cast<std::uint32_t>(TEST_IMAGE_BYTES / TEST_SECTOR - TEST_DATA_BASE - 1);
  struct Case {
    std::uint32_t archiveSector;
    std::vector<TestEntry> archive;  // laid at the archive's sector when it is in the image
    std::string road;
    std::uint64_t sector;  // of the unreadable table
  } cases[] = {
      {pastTheSectors, {}, "unreadable table", std::uint64_t{pastTheSectors} + TEST_DATA_BASE},
      {lastSector, {}, "unreadable table", std::uint64_t{lastSector} + TEST_DATA_BASE},  // its count runs past the end
      {ARCHIVE_SECTOR, {{0x2001, 0x10, 0, 40, 5}}, "missing file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archiveSector);
    // The image is made from the plain ROOT and its root table rewritten after that, because
    // makeImage would try to fill the archive's run at the odd sector.
    TempDir dir;
    std::string image = dir.path("disc.iso");
    makeImage(image);
    std::vector<TestEntry> root = ROOT;
    root[2].sector = c.archiveSector;  // its run is never filled: it may lie near 8 TiB
    root[2].blocks = 0;
    writeTestTable(image, TEST_ROOT_SECTOR, root);
    // The table starts with a four-byte count, and these bytes make it at least 65535 in either
    // byte order. At 16 bytes an entry that is over a million bytes, with a single sector left in
    // the image.
    if (c.archiveSector == lastSector) writeBytesAt(image, relativeByte(lastSector), {0xFF, 0xFF, 0, 0});
    if (c.archiveSector == ARCHIVE_SECTOR) writeTestTable(image, TEST_DATA_BASE + ARCHIVE_SECTOR, c.archive);
    int status = -1;
    nlohmann::json report = checkJson(writePatch(dir), image, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["result"], "stops");
    // Items 0 and 1 only: the run stops at the file that it could not look up.
    ASSERT_EQ(report["items"].size(), 2u);
    EXPECT_EQ(report["items"][1]["road"], c.road);
    // A sector of 0 in the case means that the road has no table sector to compare.
    if (c.sector) {
      EXPECT_EQ(report["items"][1]["sector"], c.sector);
    }
  }
}

TEST(ToolRun, AFileThatWouldOverflowMakesCheckAndApplyExitOne) {
  TempDir dir;
  std::string image = dir.path("disc.iso");
  makeImage(image);
  std::string patch = writePatch(dir, 300000);  // 147 sectors: more than the pool has
  ToolRun check = runTool({"check", patch, image});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("00002002  00002000  unchecked  overflow\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("1 file(s) of " + patch + " would not be written"), std::string::npos) << check.out;
  // In place or into a copy, standard output says that files were left out, never that the image was patched.
  const std::string copy = dir.path("copy.iso");
  struct Case {
    std::vector<std::string> args;
    std::string written;  // the image the run wrote
    std::string out;      // the start of standard output
  } cases[] = {
      {{"apply", patch, image, "-o", copy},
       copy,
       "Wrote " + copy + ", without 1 file(s) of " + patch + " that fit nowhere; " + image + " is unchanged\n"},
      {{"apply", patch, image},
       image,
       "Not every file of " + patch + " was written to " + image + ": 1 file(s) fit nowhere; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ToolRun apply = runTool(c.args);
    EXPECT_EQ(apply.status, 1);
    EXPECT_EQ(apply.out.rfind(c.out, 0), 0u) << apply.out;
    EXPECT_EQ(apply.out.find("Patched"), std::string::npos) << apply.out;
    EXPECT_NE(apply.err.find("OVERFLOW ERROR: File not written"), std::string::npos) << apply.err;
    EXPECT_NE(apply.err.find("1 file(s) of " + patch + " were not written to " + c.written), std::string::npos);
    EXPECT_TRUE(holdsFile(c.written, 16, patternBytes(100, 0x40)));  // the others were
  }
}

// Where a run cannot go on, check says what apply meets, with apply's message and status, in text and
// in JSON, and never that the patch applies; neither writes a byte.
TEST(ToolRun, CheckAndApplyAgreeWhereARunCannotGoOn) {
  TempDir dir;
  std::string patch = writePatch(dir);
  auto disc = [&](const char* name) {
    std::string image = dir.path(name);
    makeImage(image);
    return image;
  };
  const std::string rootUnreadable =
      "Unable to read the root table (sector 1840): this is no disc image of the game, or one cut short\n";
  struct Case {
    const char* name;
    std::function<std::string()> lay;  // the image
    std::function<ToolRun(const std::vector<std::string>&)> run;
    int status;
    std::string result;   // check --json's
    std::string message;  // IMAGE stands for the image's path
  } cases[] = {
      {"no readable root table",
       [&] {
         std::string image = disc("count.iso");
         writeBytesAt(image, std::uint64_t{TEST_ROOT_SECTOR} * TEST_SECTOR, {0xFF, 0xFF, 0xFF, 0xFF});
         return image;
       },
       runTool, 1, "stops", rootUnreadable},
      {"a file that is no disc image",
       [&] {
         writeWholeFile(dir.path("notes.iso"), std::string("not a disc image"));
         return dir.path("notes.iso");
       },
       runTool, 1, "stops", rootUnreadable},
      {"a folder",
       [&] {
         fs::create_directory(dir.path("folder.iso"));
         return dir.path("folder.iso");
       },
       runTool, 2, "error", "Unable to open the image IMAGE: it is a folder, not a disc image file\n"},
      {"a cut image",
       [&] {
         std::string image = disc("cut.iso");
         fs::resize_file(image, relativeByte(1024 + 50));  // the pool's hundred sectors pass the end
         return image;
       },
       runTool, 1, "stops", "The ISO is cut short: the patch would write past its end\n"},
      {"a full disc", [&] { return disc("full.iso"); },
       [](const std::vector<std::string>& args) { return runToolWithFileSizeLimit(args, 4096); }, 2,
       "journal_unwritable", "Unable to write the undo journal IMAGE.vt2undo\n"},
      {"a read-only image",
       [&] {
         std::string image = disc("read-only.iso");
         fs::permissions(dir.path(""), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
         fs::permissions(patch, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return image;
       },
       runToolUnprivileged, 2, "image_unwritable", "Unable to open the image IMAGE: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = c.lay();
    std::string message = c.message;
    if (message.find("IMAGE") != std::string::npos) message.replace(message.find("IMAGE"), 5, image);
    const ImageDigest before = fs::is_directory(image) ? ImageDigest{} : imageDigest(image);
    ToolRun text = c.run({"check", patch, image});
    ToolRun json = c.run({"check", "--json", patch, image});
    ToolRun apply = c.run({"apply", patch, image});
    EXPECT_EQ(text.status, c.status) << text.err;
    EXPECT_EQ(json.status, c.status) << json.err;
    EXPECT_EQ(apply.status, c.status) << apply.err;
    EXPECT_EQ(text.out.find("applies"), std::string::npos) << text.out;
    for (const ToolRun* run : {&text, &json, &apply}) EXPECT_NE(run->err.find(message), std::string::npos) << run->err;
    ASSERT_TRUE(nlohmann::json::accept(json.out)) << json.out;
    nlohmann::json report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["result"], c.result);
    EXPECT_EQ(report["message"], message.substr(0, message.size() - 1));
    if (!fs::is_directory(image)) {
      EXPECT_EQ(imageDigest(image), before);
    }
    EXPECT_FALSE(fs::exists(image + ".vt2undo"));
  }
}

// A file system without locks is no other holder: the run says so and goes on unlocked.
TEST(ToolRun, AnImageThatCannotBeLockedIsSaidSoAndPatched) {
  if (noLocks().empty()) GTEST_SKIP() << "the lock failure is loaded on Linux";
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir);
  makeImage(image);
  const std::string said = "The ISO cannot be locked on its disc (" + std::string(std::strerror(ENOLCK)) +
                           "): no other program may change it until the run ends\n";
  ToolRun check = runToolWith(noLocks(), {"check", patch, image});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, said);
  ToolRun apply = runToolWith(noLocks(), {"apply", patch, image});
  EXPECT_EQ(apply.status, 0) << apply.err;
  EXPECT_EQ(apply.err, said);
  EXPECT_TRUE(holdsFile(image, 16, patternBytes(100, 0x40)));
}

// A disc with almost no room left (a small tmpfs of the test's own, in a mount namespace of its own):
// the commit's writes into the image's holes fail, what was written is put back (only the pieces that
// differ, which takes no new room), and neither a journal nor a torn image stays; apply says so truly.
TEST(ToolRun, AFullDiscLeavesTheImageAsItWasAndNoJournal) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  TempDir dir;
  std::string disc = dir.path("disc"), patch = writePatch(dir);
  fs::create_directory(disc);
  if (mount("tmpfs", disc.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  int imageWritesFailed = 0;
  for (int pages = 1; pages <= 16; ++pages) {
    SCOPED_TRACE(pages);
    std::string image = disc + "/disc.iso", filler = disc + "/filler";
    fs::remove(image);
    fs::remove(filler);
    // The pool's sectors are a hole, as on a sparse image: writing them takes room.
    createSparseImage(image);
    fillSeededRuns(image, std::vector<TestEntry>(ROOT.begin(), ROOT.end() - 1));
    fillSeededRuns(image, ARCHIVE);
    writeTestTable(image, TEST_ROOT_SECTOR, ROOT);
    writeTestTable(image, TEST_DATA_BASE + ARCHIVE_SECTOR, ARCHIVE);
    const ImageDigest before = imageDigest(image);
    struct statvfs room;
    ASSERT_EQ(statvfs(disc.c_str(), &room), 0);
    std::uint64_t free = std::uint64_t{room.f_bavail} * room.f_frsize;
    ASSERT_GT(free, std::uint64_t(pages) * 4096);
    writeWholeFile(filler, std::vector<unsigned char>(free - std::uint64_t(pages) * 4096, 0x11));
    ToolRun apply = runTool({"apply", patch, image});
    EXPECT_FALSE(fs::exists(image + ".vt2undo"));
    if (apply.status == 0) {
      EXPECT_TRUE(holdsFile(image, 16, patternBytes(100, 0x40)));
      continue;
    }
    // Too little room for the journal, or for the image's writes once the journal was made.
    const std::string journalFailed = "Unable to write the undo journal " + image + ".vt2undo\n";
    const std::string imageFailed = "Unable to write the ISO\n";
    const std::string asItWas = image + " is as it was before the run\n";
    EXPECT_EQ(apply.status, 2);
    EXPECT_TRUE(apply.err == journalFailed + asItWas || apply.err == imageFailed + asItWas) << apply.err;
    imageWritesFailed += apply.err == imageFailed + asItWas;
    EXPECT_EQ(imageDigest(image), before);
  }
  EXPECT_GE(imageWritesFailed, 1);  // the journal fitted, the image's writes did not
  umount2(disc.c_str(), MNT_DETACH);
}

// Whatever fails before the report, check --json prints one object that says so, with the message
// that also goes to standard error.
TEST(ToolRunE2E, ACheckThatFailsStillPrintsItsJsonObject) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), notPatch = dir.path("notes.txt");
  std::string absent = dir.path("absent.iso"), folder = dir.path("folder");
  makeImage(image);
  fs::create_directory(folder);
  writeWholeFile(notPatch, std::string("plain text, not a patch"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of the object's message and of standard error
  } cases[] = {
      {{programPath(patch), programPath(absent)}, 2, "Unable to open the image " + programPath(absent) + ": "},
      {{programPath(notPatch), programPath(image)}, 1, programPath(notPatch) + " is an invalid patch of Vantarra II"},
      {{programPath(absent), programPath(image)}, 2, "Unable to open " + programPath(absent)},
      {{programPath(folder), programPath(image)},
       2,
       "Unable to read the patch " + programPath(folder) + ": it is a folder"},
      {{programPath(patch), programPath(folder)},
       2,
       "Unable to open the image " + programPath(folder) + ": it is a folder"},
      {{programPath(patch)}, 1, "IMAGE is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, c.status);
    ASSERT_TRUE(nlohmann::json::accept(run.out)) << run.out;
    nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["result"], "error");
    EXPECT_EQ(report["patch"], programPath(c.args[0]));
    EXPECT_EQ(report["message"].get<std::string>().rfind(c.message, 0), 0u) << report["message"];
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

// --quiet leaves standard output empty on every command, but for check's JSON, and leaves the status
// and standard error as they are; even the image layer's message of a table that cannot be read.
TEST(ToolRun, QuietPrintsOnlyTheJsonAndWhatGoesToStandardError) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), manifest = writeManifest(dir);
  std::string undo = dir.path("disc.undo"), small = dir.path("small.iso");
  makeImage(image);
  writeWholeFile(small, std::string("not a disc image"));
  // The image as the manifest's patch leaves it, for diff.
  std::string modified = dir.path("modified.iso"), made = dir.path("made.vt2p");
  ASSERT_EQ(runTool({"make", manifest, "-o", made}).status, 0);
  ASSERT_EQ(runTool({"apply", made, image, "-o", modified}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // in standard error
  } cases[] = {
      {{"make", manifest, "-o", dir.path("p.vt2p")}, 0, ""},
      {{"info", patch}, 0, ""},
      {{"diff", image, modified, "-o", dir.path("d.vt2p"), "--author", "A", "--revision", "1"}, 0, ""},
      {{"ls", image}, 0, ""},
      {{"ls", small}, 2, "Unable to read the file table at sector 1840\n"},
      {{"extract", image, "1000", "-o", dir.path("x.bin")}, 0, ""},
      {{"check", patch, image}, 0, ""},
      {{"check", "--json", patch, image}, 0, ""},
      {{"check", "--json", patch, small}, 1, "Unable to read the root table (sector 1840)"},
      {{"apply", patch, image, "--keep-undo", undo}, 0, ""},
      {{"apply", patch, image, "-o", dir.path("copy.iso")}, 0, ""},
      {{"apply", patch, small}, 1, "Unable to read the root table (sector 1840)"},
      {{"undo", undo, image}, 0, ""},
      {{"undo", undo, small}, 1, "belongs to another image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.push_back(args.size() % 2 ? "-q" : "--quiet");
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.args[1] == "--json") {
      EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
}

// Undo has two separate refusals: the file belongs to another image, which is tested without
// --force, and the image is the right one but its ranges have changed since, which --force
// overrides.
TEST(ToolRun, UndoRefusesAnotherImagesFileAndChangedRangesUnlessForced) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), other = dir.path("other.iso"), undo = dir.path("disc.undo");
  makeImage(image);
  makeImage(other);
  // The two images now differ in these 16 bytes alone, so undo has to tell them apart by something
  // outside the ranges that the run wrote. Being unpatched is no ground for refusal by itself: an
  // image that already holds the old bytes is accepted with nothing to put back.
  writeBytesAt(other, 8192, patternBytes(16, 7));  // where no run writes
  const ImageDigest before = imageDigest(image), otherBefore = imageDigest(other);
  std::string patch = writePatch(dir);
  ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);

  ToolRun refused = runTool({"undo", undo, other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "The undo file " + undo + " belongs to another image than " + other + "\n");
  EXPECT_EQ(imageDigest(other), otherBefore);

  // Bytes 10 to 29 of the run at sector 16, inside the 100 that the patch wrote there. As the
  // change lies wholly within a recorded range, the forced undo covers it and the image ends up
  // exactly as before.
  writeBytesAt(image, relativeByte(16) + 10, patternBytes(20, 9));  // over the first file's new bytes
  ToolRun changed = runTool({"undo", undo, image});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("does not hold what the run wrote"), std::string::npos) << changed.err;
  EXPECT_NE(changed.err.find(undo), std::string::npos) << changed.err;
  ToolRun forced = runTool({"undo", undo, image, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(imageDigest(image), before);

  ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vt2tool ", 0), 0u) << version.out;
}

// Cuts the undo off at its first write, then its second, and so on, each time on a new image with
// a new undo file, until an undo gets through. After every cut a plain second undo must give back
// the original image and leave no journal.
TEST(ToolRun, AnUndoCutOffAtAnyWriteIsFinishedByTheNextUndo) {
  TempDir dir;
  std::string patch = writePatch(dir);
  int cuts = 0;
  for (int crashAt = 1;; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TempDir run;
    std::string image = run.path("disc.iso"), undo = run.path("disc.undo");
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);
    ToolRun cut = runCrashableTool({"undo", undo, image}, crashAt);
    // The loop has no other bound than this. A status that is neither 0 nor 78 ends the test at
    // the next line, so an unexpected failure cannot keep it running.
    if (cut.status == 0) break;  // past its last write
    ASSERT_EQ(cut.status, 78) << cut.err;
    ++cuts;
    ToolRun finished = runTool({"undo", undo, image});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(fs::exists(image + ".vt2undo"));
  }
  // Guards against a loop that ends early and so proves little, for instance if the cuts stopped
  // taking effect.
  EXPECT_GE(cuts, 5);  // the journal put in place, each range, its removal
}

// The figures of `check --json` that an apply must meet.
nlohmann::json plannedRun(const nlohmann::json& report) {
  return {
      {"result", report["result"]}, {"items", report["items"]}, {"pool", report["pool"]}, {"commit", report["commit"]}};
}

TEST(ToolRun, CheckBesideACutOffRunPlansAgainstTheImageItsRecoveryLeavesAndWritesNothing) {
  TempDir dir;
  std::string patch = writePatch(dir);
  std::string fresh = dir.path("fresh.iso");
  makeImage(fresh);
  int status = -1;
  const nlohmann::json expected = plannedRun(checkJson(patch, fresh, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(runTool({"apply", patch, fresh}).status, 0);
  const ImageDigest patched = imageDigest(fresh);
  int cutsWithJournal = 0;
  for (int crashAt = 1;; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TempDir run;
    std::string image = run.path("disc.iso"), journal = image + ".vt2undo";
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    ToolRun cut = runCrashableTool({"apply", patch, image}, crashAt);
    ASSERT_TRUE(cut.status == 0 || cut.status == 78) << cut.err;
    bool leftJournal = fs::exists(journal);
    const ImageDigest held = imageDigest(image);
    if (!leftJournal && held != before) break;  // cut after its last write, or past it: the run is done
    ++cutsWithJournal;
    const std::vector<unsigned char> journalBytes = leftJournal ? readWholeFile(journal) : std::vector<unsigned char>{};

    nlohmann::json report = checkJson(patch, image, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(plannedRun(report), expected);
    EXPECT_EQ(report["journal_found"].is_null(), !leftJournal);
    if (leftJournal) {
      ToolRun text = runTool({"check", patch, image});
      EXPECT_NE(text.out.find("Found " + journal +
                              ": a run on this image was cut off; apply (or vt2patch) puts it "
                              "back first\n"),
                std::string::npos)
          << text.out;
    }
    EXPECT_EQ(imageDigest(image), held);
    EXPECT_EQ(leftJournal ? readWholeFile(journal) : journalBytes, journalBytes);

    ToolRun applied = runTool({"apply", patch, image});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(
        applied.out.find(": " + std::to_string(expected["commit"]["bytes"].get<long long>()) + " bytes written in " +
                         std::to_string(expected["commit"]["ranges"].get<long long>()) + " ranges\n"),
        std::string::npos)
        << applied.out;
    EXPECT_EQ(imageDigest(image), patched);
  }
  EXPECT_GE(cutsWithJournal, 5);  // the journal's records, its completion, each image range
}

TEST(ToolRun, AnImageInUseByAnotherRunIsNeitherCheckedNorWritten) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), undo = dir.path("disc.undo");
  makeImage(image);
  ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);
  const ImageDigest patched = imageDigest(image);
  std::FILE* held = std::fopen(image.c_str(), "rb");  // as another run holds it
  ASSERT_TRUE(held && lockFileExclusive(held) == FileLock::taken);
  for (std::vector<std::string> command :
       {std::vector<std::string>{"check", patch, image}, {"apply", patch, image}, {"undo", undo, image}}) {
    SCOPED_TRACE(command[0]);
    ToolRun run = runTool(command);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("The ISO is in use by another program\n", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  int status = -1;
  nlohmann::json report = checkJson(patch, image, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(report["result"], "error");
  EXPECT_EQ(report["message"], "The ISO is in use by another program\n" + image + " was not checked");
  std::fclose(held);
  EXPECT_EQ(imageDigest(image), patched);
}

// The name of the undo file is judged before anything is written. Each case must leave the image
// unchanged and no journal behind; a bad name gives status 1, a folder that is not there gives 2.
TEST(ToolRun, AKeptUndoFileIsNeverTheJournalAndIsMadeBeforeTheImageIsWritten) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), journal = image + ".vt2undo";
  makeImage(image);
  const ImageDigest before = imageDigest(image);
  // Has to exist for the name sub/../disc.iso.vt2undo to lead back to this folder, where it is the
  // journal's name in another spelling.
  fs::create_directory(dir.path("sub"));
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string keep;
    int status;
    std::string message;
  } cases[] = {
      {journal, 1, "The undo file " + journal + " would be the undo journal of " + image + "; name another file\n"},
      {dir.path("sub/../disc.iso.vt2undo"), 1, "would be the undo journal"},
      {dir.path("fifo"), 1, "The undo file " + dir.path("fifo") + " exists already; name a new file\n"},
      {image, 1, "exists already"},
      {dir.path("missing/disc.undo"), 2,
       "Unable to write the undo file " + dir.path("missing/disc.undo") + "; nothing was written to the ISO\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ToolRun run = runTool({"apply", patch, image, "--keep-undo", c.keep});
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(fs::exists(journal));
  }
}

// Both copies start out the same, so the kept file of one could pass for the other's journal. Only
// the bytes in the recorded ranges show that it is not, and taking it for one would put old bytes
// over a different patch.
TEST(ToolRun, AKeptUndoFileAtAnotherCopysJournalNameIsRefusedAndStillUndoesItsOwnImage) {
  TempDir dir;
  fs::create_directory(dir.path("games"));
  fs::create_directory(dir.path("backups"));
  std::string game = dir.path("games/game.iso"), backup = dir.path("backups/game.iso");
  std::string kept = dir.path("games/game.undo"), journal = backup + ".vt2undo";
  makeImage(game);
  makeImage(backup);
  const ImageDigest original = imageDigest(game);
  // The backup copy got another patch of the same file; the game gets the usual one, kept.
  PatchSource other;
  other.author = "other";
  // The same 100 bytes of file 0x1000 that the usual patch writes, with another seed. At sector 16
  // the backup then holds neither the old bytes in the kept file nor the ones that the game's run
  // wrote.
  other.items = {{0x1000, 0, 0, 0x5E001000, 0, patternBytes(100, 0x33)}};
  std::string otherPatch = dir.path("other.vt2p");
  writeWholeFile(otherPatch, buildPatch(other));
  ASSERT_EQ(runTool({"apply", otherPatch, backup}).status, 0);
  std::string patch = writePatch(dir);
  ASSERT_EQ(runTool({"apply", patch, game, "--keep-undo", kept}).status, 0);
  const ImageDigest held = imageDigest(backup);
  fs::copy_file(kept, journal);  // by hand, as a user might
  const std::vector<unsigned char> journalBytes = readWholeFile(journal);
  for (const char* command : {"check", "apply"}) {
    SCOPED_TRACE(command);
    ToolRun run = runTool({command, patch, backup});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("The undo journal " + journal + " does not match the ISO\n", 0), 0u) << run.err;
    // Apply refuses as check does: the image and the misplaced file both keep their bytes, so the
    // user can still move the file away.
    EXPECT_EQ(imageDigest(backup), held);
    EXPECT_EQ(readWholeFile(journal), journalBytes);
  }
  ToolRun undone = runTool({"undo", kept, game});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(imageDigest(game), original);
}

TEST(ToolRun, AnUndoFileOfAnEarlierBuildStillTakesTheImageBack) {
  TempDir dir;
  std::string patch = writePatch(dir);
  for (std::uint32_t version : {1u, 2u})
    for (bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "a range changed since, forced" : "as the run left it");
      SCOPED_TRACE(version);
      TempDir run;
      std::string image = run.path("disc.iso"), undo = run.path("disc.undo");
      makeImage(image);
      const ImageDigest before = imageDigest(image);
      ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);
      rewriteAsEarlierVersion(undo, version, image);
      std::vector<std::string> command = {"undo", undo, image};
      if (changed) {
        writeBytesAt(image, relativeByte(16) + 10, patternBytes(20, 9));
        command.push_back("--force");
        // Cut off once the first range is back: the journal beside the image describes it as it was.
        ASSERT_EQ(runCrashableTool(command, 2).status, 78);
      }
      ToolRun undone = runTool(command);
      EXPECT_EQ(undone.status, 0) << undone.err;
      EXPECT_EQ(imageDigest(image), before);
      EXPECT_FALSE(fs::exists(image + ".vt2undo"));
    }
}

// Two revisions of a patch for the file 0x1001 (6000 bytes in its three sectors): the first changes
// its first 100 bytes, the second leaves those as the first did and changes bytes 5000..5099 too, as
// a second revision made with `make --upgrade-from` does. `later`: a patch for another file.
struct Revisions {
  std::string first, second, later;
};

Revisions writeRevisions(const TempDir& dir, const std::string& original) {
  std::vector<unsigned char> data = readBytesAt(original, relativeByte(17), 6000);
  for (std::size_t k = 0; k < 100; ++k) data[k] ^= 0x5A;
  Revisions made{dir.path("r1.vt2p"), dir.path("r2.vt2p"), dir.path("later.vt2p")};
  PatchSource patch;
  patch.author = "tool";
  patch.items = {{0x1001, 0, 0, 6000, 0, data}};
  writeWholeFile(made.first, buildPatch(patch));
  for (std::size_t k = 5000; k < 5100; ++k) patch.items[0].data[k] ^= 0x5A;
  writeWholeFile(made.second, buildPatch(patch));
  patch.items = {dataItem(0x3000, 100)};  // in place
  writeWholeFile(made.later, buildPatch(patch));
  return made;
}

TEST(ToolRun, UndoNeverPutsBackPartOfAFileThatChangedSince) {
  struct Case {
    const char* name;
    bool sameFile;  // the later run is the second revision, else a patch of another file
    bool force;
    int status;
  } cases[] = {
      {"a later revision changed the file beside the undo file's ranges", true, false, 1},
      {"the same, forced", true, true, 0},
      {"a later patch changed another file", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string image = dir.path("disc.iso"), undo = dir.path("r1.undo");
    makeImage(image);
    const std::vector<unsigned char> original = readBytesAt(image, relativeByte(17), 3 * 2048);
    Revisions patches = writeRevisions(dir, image);
    ASSERT_EQ(runTool({"apply", patches.first, image, "--keep-undo", undo}).status, 0);
    ASSERT_EQ(runTool({"apply", c.sameFile ? patches.second : patches.later, image}).status, 0);
    const ImageDigest later = imageDigest(image);
    const std::vector<unsigned char> otherFile = readBytesAt(image, relativeByte(64), 2048);
    std::vector<std::string> command = {"undo", undo, image};
    if (c.force) command.push_back("--force");
    ToolRun undone = runTool(command);
    EXPECT_EQ(undone.status, c.status) << undone.err;
    if (c.status != 0) {
      EXPECT_EQ(undone.err, "A file that " + undo + " records (in the 6144 bytes at byte " +
                                std::to_string(relativeByte(17)) + " of " + image +
                                ") is not as the run left it: the image changed since. --force puts the old bytes "
                                "back anyway.\n");
      EXPECT_EQ(undone.out, "");
      EXPECT_EQ(imageDigest(image), later);
      continue;
    }
    EXPECT_EQ(undone.out.rfind("Put back ", 0), 0u) << undone.out;
    if (c.force) {
      // As asked: the undo file's ranges hold the old bytes again, and the file is what they make of it.
      EXPECT_EQ(readBytesAt(image, relativeByte(17), 100),
                std::vector<unsigned char>(original.begin(), original.begin() + 100));
      continue;
    }
    EXPECT_EQ(readBytesAt(image, relativeByte(17), 3 * 2048), original);
    EXPECT_EQ(readBytesAt(image, relativeByte(64), 2048), otherFile);
  }
}

// The kept undo file of the first revision, put beside a copy of the game patched with the second
// as that copy's journal, looks like a cut-off run of it in every range it records: the file around
// them tells it from one.
TEST(ToolRun, AnUndoFileBesideACopyWhoseFileChangedBesideItsRangesIsRefused) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), copy = dir.path("copy.iso"), undo = dir.path("r1.undo");
  std::string journal = copy + ".vt2undo";
  makeImage(image);
  makeImage(copy);
  Revisions patches = writeRevisions(dir, image);
  ASSERT_EQ(runTool({"apply", patches.first, image, "--keep-undo", undo}).status, 0);
  ASSERT_EQ(runTool({"apply", patches.second, copy}).status, 0);
  fs::copy_file(undo, journal);
  const ImageDigest held = imageDigest(copy);
  const std::vector<unsigned char> journalBytes = readWholeFile(journal);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"check", patches.later, copy},
                                                  std::vector<std::string>{"apply", patches.later, copy}}) {
    SCOPED_TRACE(command[0]);
    ToolRun run = runTool(command);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("The undo journal " + journal + " does not match the ISO\n", 0), 0u) << run.err;
    EXPECT_EQ(imageDigest(copy), held);
    EXPECT_EQ(readWholeFile(journal), journalBytes);
  }
  fs::remove(journal);
  ToolRun undone = runTool({"undo", undo, copy});
  EXPECT_EQ(undone.status, 1);
  EXPECT_EQ(undone.err.rfind("A file that " + undo + " records", 0), 0u) << undone.err;
  EXPECT_EQ(imageDigest(copy), held);
}

// With the folder's sync failing, a removed journal may return after a power cut. A journal of one
// name can be marked unfinished before it is removed. A kept undo file is a second name of the
// same file, so a mark would spoil it too; the journal could then return complete, and apply must
// say so and end with 2.
TEST(ToolRun, PatchedIsSaidOnlyWhenTheJournalCannotComeBackComplete) {
  if (folderSyncFailure().empty()) GTEST_SKIP() << "the sync failure is loaded on Linux";
  TempDir reference;
  // The patch applied twice over is what the image must hold when the returned journal is ignored
  // and the next apply simply goes on top.
  std::string twice = reference.path("twice.iso"), referencePatch = writePatch(reference);
  makeImage(twice);
  ASSERT_EQ(runTool({"apply", referencePatch, twice}).status, 0);
  ASSERT_EQ(runTool({"apply", referencePatch, twice}).status, 0);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "the journal is also the kept undo file" : "a journal of one name");
    TempDir dir;
    std::string image = dir.path("disc.iso"), patch = writePatch(dir), undo = dir.path("disc.undo");
    std::string journal = image + ".vt2undo";
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    std::vector<std::string> command = {"apply", patch, image};
    if (keep) command.insert(command.end(), {"--keep-undo", undo});
    ToolRun applied = runToolWith(folderSyncFailure(), command);
    const ImageDigest patched = imageDigest(image);
    EXPECT_NE(patched, before);
    // A power cut brings back the journal that the folder's entry still names.
    ASSERT_TRUE(fs::exists(journal + ".unsynced"));
    // Gives the journal its name back, as if its removal had not reached the disc. The .unsynced
    // name is where it is found after a run with the failing sync.
    fs::rename(journal + ".unsynced", journal);
    ToolRun next = runTool({"apply", patch, image});
    EXPECT_EQ(next.status, 0) << next.err;
    if (!keep) {
      // Marked unfinished before it was removed: it comes back harmless, and the patch goes on top.
      EXPECT_EQ(applied.status, 0) << applied.err;
      EXPECT_EQ(applied.out.rfind("Patched " + image, 0), 0u) << applied.out;
      EXPECT_EQ(next.err.find("undone"), std::string::npos) << next.err;
      EXPECT_EQ(imageDigest(image), imageDigest(twice));
      continue;
    }
    // The next run undid the first and applied the patch anew, so the image is as after one apply
    // and not as after two.
    EXPECT_EQ(imageDigest(image), patched);
    EXPECT_EQ(applied.status, 2);
    EXPECT_EQ(applied.out, "");
    EXPECT_EQ(applied.err.rfind("The undo journal " + journal + " was removed, but the disc did not confirm it", 0), 0u)
        << applied.err;
    // As it said, the next run undid the run first (and applied it again); the kept file still works.
    EXPECT_NE(next.err.find("was undone first"), std::string::npos) << next.err;
    ToolRun undone = runTool({"undo", undo, image});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(imageDigest(image), before);
  }
}

// Undo writes a journal of its own while it works. Unlike the kept file it has one name, so when
// it comes back it is passed over without a word: standard error stays empty, the image is found
// already restored, and the leftover is removed.
TEST(ToolRun, UndoSaysItPutTheImageBackOnlyWhenItsJournalCannotComeBackComplete) {
  if (folderSyncFailure().empty()) GTEST_SKIP() << "the sync failure is loaded on Linux";
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), undo = dir.path("disc.undo");
  std::string journal = image + ".vt2undo";
  makeImage(image);
  const ImageDigest before = imageDigest(image);
  ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);
  ToolRun undone = runToolWith(folderSyncFailure(), {"undo", undo, image});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(imageDigest(image), before);
  ASSERT_TRUE(fs::exists(journal + ".unsynced"));
  fs::rename(journal + ".unsynced", journal);
  ToolRun next = runTool({"undo", undo, image});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.out, image + " already holds the old bytes of " + undo + ": nothing to put back\n");
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(fs::exists(journal));
}

// The file given to undo is also the journal that is found beside the image. It must be put back
// once and reported once, not recovered first and then refused or reported as having nothing to
// do. It is removed without --remove, as a journal is.
TEST(ToolRun, UndoWithTheImagesOwnJournalPutsItBackOnce) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), undo = dir.path("disc.undo");
  std::string journal = image + ".vt2undo";
  makeImage(image);
  const ImageDigest before = imageDigest(image);
  ASSERT_EQ(runTool({"apply", patch, image, "--keep-undo", undo}).status, 0);
  fs::copy_file(undo, journal);  // a kept file put where the journal goes
  ToolRun run = runTool({"undo", journal, image});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Put back the run recorded in " + journal + ", the undo journal of " + image + "\n");
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(fs::exists(journal));
}

// Cut off after its undo file was kept, a run leaves that file as a second name of its journal: undo
// takes it for the journal it is, and --remove still removes it.
TEST(ToolRun, AnUndoFileThatIsTheJournalOfACutOffRunIsPutBackAndRemoved) {
  TempDir dir;
  std::string patch = writePatch(dir);
  bool met = false;
  // Looks for the cut that leaves both names in place, starting from the first write. If there
  // were none, the apply would at last end with 0 and the status check below would stop the loop.
  for (int crashAt = 1; !met; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TempDir run;
    std::string image = run.path("disc.iso"), undo = run.path("disc.undo"), journal = image + ".vt2undo";
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    ASSERT_EQ(runCrashableTool({"apply", patch, image, "--keep-undo", undo}, crashAt).status, 78);
    if (!fs::exists(undo) || !fs::exists(journal)) continue;
    met = true;
    // One file under two names and not a copy, so undo can recognize the journal by the file
    // itself and not by its name.
    ASSERT_TRUE(fs::equivalent(undo, journal));
    ToolRun undone = runTool({"undo", undo, image, "--remove"});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(undone.out, "Put back the run recorded in " + undo + ", the undo journal of " + image + "\n");
    EXPECT_EQ(imageDigest(image), before);
    EXPECT_FALSE(fs::exists(undo));
    EXPECT_FALSE(fs::exists(journal));
  }
}

// Whatever would stop apply at the journal's name has to stop check in the same way, or a clean
// check would promise a run that cannot start. The cases are a FIFO, a file of other content, and
// a name too long to create.
TEST(ToolRun, CheckSaysWhatApplyWouldMeetAtTheJournalsName) {
  TempDir dir;
  std::string patch = writePatch(dir);
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a file that is no journal");
    std::string image = dir.path(fifo ? "fifo.iso" : "notes.iso"), journal = image + ".vt2undo";
    makeImage(image);
    const ImageDigest before = imageDigest(image);
    const std::string notes(100, 'n');
    if (fifo)
      ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
    else
      writeWholeFile(journal, notes);
    for (const char* command : {"check", "apply"}) {
      SCOPED_TRACE(command);
      ToolRun run = runTool({command, patch, image});
      // For the FIFO, that the program ends at all is part of the test: a plain open for reading
      // would wait for a writer.
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err.rfind("The undo journal " + journal + " is not a file this program made\n", 0), 0u) << run.err;
      EXPECT_EQ(imageDigest(image), before);
      if (!fifo) {
        EXPECT_EQ(readWholeText(journal), notes);
      }
    }
  }

  // The image's name has 250 + 4 = 254 characters and fits the usual limit of 255. With the 8 of
  // .vt2undo the journal's would have 262, so the image can be made but its journal cannot.
  std::string longImage = dir.path(std::string(250, 'd') + ".iso");
  makeImage(longImage);
  const ImageDigest before = imageDigest(longImage);
  ToolRun checked = runTool({"check", patch, longImage});
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.out.find("Result: Unable to write the undo journal " + longImage + ".vt2undo\n"), std::string::npos)
      << checked.out;
  // Starts at 0 here, since 2 is expected: a status that was not set would be noticed.
  int status = 0;
  EXPECT_EQ(checkJson(patch, longImage, &status)["result"], "journal_unwritable");
  EXPECT_EQ(status, 2);
  ToolRun applied = runTool({"apply", patch, longImage});
  EXPECT_EQ(applied.status, 2);
  EXPECT_EQ(applied.err.rfind("Unable to write the undo journal " + longImage + ".vt2undo\n", 0), 0u) << applied.err;
  EXPECT_EQ(imageDigest(longImage), before);
}

// The names directly in the folder, subfolders included but not their contents. They are sorted
// because a directory is read in no fixed order. Comparing the whole list also catches a temporary
// file that a failed command left behind.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A copy or an undo file at the journal's name of an image would be taken for its journal by the
// next run on that image, and removed: every spelling of such a name that the system takes for it is
// refused, and nothing is written; so is every spelling of the image as extract's output. POSIX names are bytes;
// Windows drops trailing dots and blanks and compares without case, also beyond ASCII.
TEST(ToolRunE2E, NoSpellingOfAJournalsNameIsTakenForACopyOrAnUndoFile) {
  TempDir dir;
  const std::string upper = "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0",
                    lower = "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0";  // Игра, игра
  std::string image = dir.path("disc.iso"), named = dir.path(upper + ".iso");
  makeImage(image);
  makeImage(named);
  fs::create_directory(dir.path("backups"));
  const std::string patch = writePatch(dir);
  const ImageDigest before = imageDigest(image), namedBefore = imageDigest(named);
  const std::vector<std::string> files = filesIn(dir.root);
  const std::string
      journalOf = " would be the undo journal of ",
      endsAsOne =
          " ends in .vt2undo, as the undo journal of an image does: a run on that image would take it for its journal";
  struct Case {
    std::string image, name;
    bool windowsOnly;
    std::string why;  // after the name
  } cases[] = {
      {image, "disc.iso.vt2undo", false, journalOf + programPath(image)},
      {image, "disc.iso.vt2undo.", true, journalOf + programPath(image)},
      {image, "disc.iso.vt2undo ", true, journalOf + programPath(image)},
      {image, "DISC.ISO.Vt2Undo", true, journalOf + programPath(image)},
      {named, lower + ".iso.vt2undo", true, journalOf + programPath(named)},
      {image, "backups/disc.iso.vt2undo", false, endsAsOne},  // the journal of a copy there
      {image, "kept.vt2undo", false, endsAsOne},
      {image, "kept.VT2UNDO. ", true, endsAsOne},
  };
  for (const Case& c : cases) {
    if (c.windowsOnly && !testingWindowsProgram()) continue;
    for (const char* option : {"--output", "--keep-undo"}) {
      SCOPED_TRACE(c.name + " " + option);
      const std::string name = programPath(dir.path(c.name));
      ToolRun run = runTool({"apply", programPath(patch), programPath(c.image), option, name});
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, std::string("The ") + (option[2] == 'o' ? "output " : "undo file ") + name + c.why +
                             "; name another file\n");
      EXPECT_EQ(run.out, "");
    }
  }
  // The image itself, by the same spellings, is never the file that extract replaces.
  for (const Case& c : {Case{image, "disc.iso", false, ""}, Case{image, "DISC.ISO. ", true, ""},
                        Case{named, lower + ".ISO", true, ""}}) {
    if (c.windowsOnly && !testingWindowsProgram()) continue;
    SCOPED_TRACE(c.name);
    const std::string name = programPath(dir.path(c.name));
    ToolRun run = runTool({"extract", programPath(c.image), "1000", "-o", name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "The output " + name + " is the image itself\n");
  }
  EXPECT_EQ(filesIn(dir.root), files);
  EXPECT_TRUE(fs::is_empty(dir.path("backups")));
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_EQ(imageDigest(named), namedBefore);
}

TEST(ToolRun, ApplyToANewFileWritesThePatchedImageAndLeavesTheImageAsItWas) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), inPlace = dir.path("in-place.iso"), output = dir.path("patched.iso");
  makeImage(image);
  makeImage(inPlace);
  std::string patch = writePatch(dir);
  const ImageDigest before = imageDigest(image);
  ASSERT_EQ(runTool({"apply", patch, inPlace}).status, 0);
  ToolRun copied = runTool({"apply", patch, image, "--output", output});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, "Wrote " + output + ": " + image + " patched with " + patch + "; " + image + " is unchanged\n");
  EXPECT_EQ(imageDigest(output), imageDigest(inPlace));
  EXPECT_EQ(fs::file_size(output), fs::file_size(image));
  EXPECT_EQ(imageDigest(image), before);
  EXPECT_FALSE(fs::exists(image + ".vt2undo"));

  // Never over a file without --force, never over the image, nor at the image's journal name; a run
  // that stops writes nothing.
  struct Refusal {
    std::string taken, message;
  } refusals[] = {{output, "exists already"}, {image, "is the image itself"}};
  for (const Refusal& r : refusals) {
    ToolRun refused = runTool({"apply", patch, image, "--output", r.taken});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
  ToolRun journalName = runTool({"apply", patch, image, "--output", image + ".vt2undo"});
  EXPECT_EQ(journalName.status, 1);
  EXPECT_NE(journalName.err.find("would be the undo journal"), std::string::npos) << journalName.err;
  std::vector<TestEntry> root = ROOT;
  root[2].id = 0x2999;  // no archive 2000: the run stops
  std::string other = dir.path("other.iso");
  makeImage(other, root);
  EXPECT_EQ(runTool({"apply", patch, other, "--output", dir.path("never.iso")}).status, 1);
  EXPECT_EQ(filesIn(dir.root),
            (std::vector<std::string>{"disc.iso", "fix.vt2p", "in-place.iso", "other.iso", "patched.iso"}));
  EXPECT_EQ(imageDigest(image), before);
}

// Every output a command writes (make's patch, extract's file, apply's copy): never over a file without
// --force, and with it never over what the command reads (the manifest, its data, the image, the
// patch), the image's journal, or the image by another name.
TEST(ToolRun, NoOutputIsWrittenOverAFileWithoutForceNorOverAnInputWithIt) {
  TempDir dir;
  std::string image = dir.path("disc.iso"), patch = writePatch(dir), manifest = writeManifest(dir);
  std::string data = dir.path("d.bin"), journal = image + ".vt2undo", link = dir.path("link.iso"),
              old = dir.path("old");
  makeImage(image);
  fs::create_symlink(image, link);
  writeWholeFile(old, std::string("old"));
  const std::string takenWithoutForce = " exists already; name a new file, or give --force (-f) to write over it\n";
  const std::string input = " would overwrite its own input ";
  struct Case {
    std::vector<std::string> args;
    std::string target;   // must stay as it was
    std::string message;  // the whole of standard error
  } cases[] = {
      {{"make", manifest, "-o", old}, old, "The patch " + old + takenWithoutForce},
      {{"extract", image, "1000", "-o", old}, old, "The output " + old + takenWithoutForce},
      {{"apply", patch, image, "-o", old}, old, "The output " + old + takenWithoutForce},
      {{"make", manifest, "-o", manifest, "-f"},
       manifest,
       "The patch " + manifest + input + manifest + ". No patch written.\n"},
      {{"make", manifest, "-o", data, "--force"}, data, "The patch " + data + input + data + ". No patch written.\n"},
      {{"make", manifest, "-o", link, "--source", image, "-f"},
       image,
       "The patch " + link + input + image + ". No patch written.\n"},
      {{"make", manifest, "-o", journal, "--source", image, "-f"},
       journal,
       "The patch " + journal + " would be the undo journal of " + image + ". No patch written.\n"},
      {{"extract", image, "1000", "-o", link, "-f"}, image, "The output " + link + " is the image itself\n"},
      {{"extract", image, "1000", "-o", journal, "-f"},
       journal,
       "The output " + journal + " would be the undo journal of " + image + "; name another file\n"},
      {{"apply", patch, image, "-o", link, "-f"}, image, "The output " + link + " is the image itself\n"},
      {{"apply", patch, image, "--output", patch, "--force"},
       patch,
       "The output " + patch + " is the patch " + patch + "\n"},
      {{"apply", patch, image, "-o", journal, "-f"},
       journal,
       "The output " + journal + " would be the undo journal of " + image + "; name another file\n"},
  };
  // A journal left by a cut-off run is what its image needs to be put back.
  writeWholeFile(journal, std::string("a journal"));
  // The image by its size and root table; any other file whole.
  auto state = [&](const std::string& path) {
    std::vector<unsigned char> bytes =
        path == image ? readBytesAt(image, TEST_ROOT_SECTOR * TEST_SECTOR, 4 + 16 * ROOT.size()) : readWholeFile(path);
    return std::make_pair(fs::file_size(path), bytes);
  };
  std::vector<std::string> files = filesIn(dir.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " -o " + c.args[c.args[0] == "extract" ? 4 : 3]);
    const auto before = state(c.target);
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(state(c.target), before);
    EXPECT_EQ(filesIn(dir.root), files);
  }
  // --force writes over any other file, each in its turn.
  fs::remove(journal);
  files.erase(std::find(files.begin(), files.end(), "disc.iso.vt2undo"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"make", manifest, "-o", old, "-f"},
                                               {"extract", image, "1000", "-o", old, "--force"},
                                               {"apply", patch, image, "-o", old, "-f"}}) {
    SCOPED_TRACE(args[0]);
    writeWholeFile(old, std::string("old"));
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(fs::file_size(old), 3u);  // the patch, the file's run or the copy
    EXPECT_EQ(filesIn(dir.root), files);
  }
  EXPECT_EQ(fs::file_size(old), fs::file_size(image));
}

// Lets the write fail partway: the limit of 1 << 20 is 1,048,576 bytes. Neither the name asked for
// nor a temporary file may remain, and the status is 2, as for other files that cannot be written.
TEST(ToolRun, ACopyThatCannotBeWrittenLeavesNoFileBehind) {
  TempDir dir;
  std::string image = dir.path("disc.iso");
  makeImage(image);
  std::string patch = writePatch(dir);
  const ImageDigest before = imageDigest(image);
  // The copy's writes and its size pass a limit far below the image's size.
  ToolRun failed = runToolWithFileSizeLimit({"apply", patch, image, "--output", dir.path("patched.iso")}, 1 << 20);
  EXPECT_EQ(failed.status, 2) << failed.err;
  EXPECT_NE(failed.err.find("Unable to write"), std::string::npos) << failed.err;
  EXPECT_EQ(filesIn(dir.root), (std::vector<std::string>{"disc.iso", "fix.vt2p"}));
  EXPECT_EQ(imageDigest(image), before);
}

}  // namespace
