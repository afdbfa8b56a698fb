// In-process tests of the dialogue's roads. The tests' pause leaves "<<pause 2000>>" where it falls
// and their idle leaves IDLE_MARK past the output's buffer and returns, so each road runs to its end.
#include "dialogue/dialogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "commit/commit.h"
#include "patch/patch_file.h"
#include "patch/patch_writer.h"
#include "platform/platform.h"
#include "support/sparse_image.h"
#include "support/stop_capture.h"
#include "support/temp_files.h"

namespace {

std::string banner() {
  return std::string("Vantarra II patcher ") + VT2_VERSION + "\n" + VT2_WEB_ADDRESS_TEXT + "\n\n";
}

std::string infoText(const std::string& author, const std::string& revision, const std::vector<std::string>& changelog,
                     const std::string& otherInfo) {
  std::string text =
      "Info from the patch:\nAuthor: " + author + "\nRevision: " + revision + "\n<<pause 2000>>\nChangelog:\n";
  for (const std::string& line : changelog) text += " + " + line + "\n";
  return text + "\nOther info:\n  " + otherInfo + "\n\n";
}

// Ends in the path prompt, which has no line feed, so whatever the run prints next continues on
// the "ISO: " line.
const std::string PROMPTS =
    "\nNow please specific the name of the ISO of Vantarra II Caldrith.\n"
    "After pressing the RETURN key the ISO will be edited, so be sure to create a\n"
    "backup of your ISO in case that your original disc is ruined.\nISO: ";

// Runs the whole dialogue with `input` as its standard input and returns what it printed, without
// the idle's mark. `arguments` leaves out the program name.
std::string runWith(std::vector<std::string> arguments, const std::string& input = "",
                    const DialogueWaits& waits = testWaits()) {
  // The program name counts in argc, so one argument here gives the 2 that the dialogue asks for.
  arguments.insert(arguments.begin(), "vt2patch");
  std::string output = outputOfRun(
      [&] {
        // The pointers lead into `arguments`, which must not change until the dialogue returns.
        // The null at the end is not part of the count, as with main.
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        runDialogue(static_cast<int>(arguments.size()), argv.data(), waits);
      },
      input);
  // Everything was flushed before the idle, and no stop came out of the dialogue.
  EXPECT_TRUE(output.ends_with(IDLE_MARK)) << output;
  // The check above does not end the function, so the output may be shorter than the mark; the
  // minimum keeps the length from wrapping below zero.
  return output.substr(0, output.size() - std::min(output.size(), std::strlen(IDLE_MARK)));
}

TEST(DialogueStop, TheNoticeEndsTheStoppedRunFlushedBeforeTheIdle) {
  std::string output = runWith({});
  // Must be an ASSERT: with a shorter output the subtraction below would wrap and substr would
  // throw.
  ASSERT_TRUE(output.ends_with(closingNotice())) << output;
  output = output.substr(output.size() - closingNotice().size());
  EXPECT_TRUE(output.starts_with("\n\nNothing's more to do"));
  EXPECT_NE(output.find("report them to\nvt2patch@example.org with VT2PATCHERR"), std::string::npos);
  EXPECT_NE(output.find("conctact me to vt2patch@example.org with\nVT2MAKEPATCH"), std::string::npos);
  EXPECT_TRUE(output.ends_with("will be completely ignored."));
}

TEST(DialogueArguments, NoPatchGetsTheUsageAndSeveralAreTakenInTurn) {
  EXPECT_EQ(runWith({}), banner() + USAGE_TEXT + closingNotice());
  // Several patches dropped at once: each is loaded and shown under its number.
  EXPECT_EQ(runWith({"a", "b"}), banner() + "\nPatch 1 of 2: a\nUnable to open a\n" + closingNotice());
}

TEST(DialoguePatch, UnusablePatchesAreRefusedBeforeAnythingIsShown) {
  TempDir dir;
  writeWholeFile(dir.path("wrong"), std::string("not a patch at all"));
  writeWholeFile(dir.path("short"), std::string("VT"));
  PatchSource source;
  source.items.push_back({1, 0, 0, 4, 0, {1, 2, 3, 4}});
  std::vector<unsigned char> bytes = layOutPatch(source);
  bytes.pop_back();  // the last item's data now run past the end
  scramblePatchBytes(bytes.data(), bytes.size());
  writeWholeFile(dir.path("cut 100%s"), bytes);
  // A byte of the data changed in a sealed patch with make --source's identities, which the data
  // alone cannot be held to: told by the seal, before the ISO is asked for.
  source.items[0].identity = {HAS_SOURCE | HAS_RESULT, {1, 2}, {3, 4}, {}, IDENTITY_XXH3_128_ENTRY};
  std::vector<unsigned char> sealed = buildPatch(source);
  sealed[sealed.size() - PATCH_SEAL_SIZE - 1] ^= 0x01;
  writeWholeFile(dir.path("changed"), sealed);
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir.path("missing"), "Unable to open " + dir.path("missing") + "\n"},
      {dir.root, "Unable to read " + dir.root + "\n"},
      {dir.path("wrong"), dir.path("wrong") + " is an invalid patch of Vantarra II\n"},
      {dir.path("short"), dir.path("short") + " is an invalid patch of Vantarra II\n"},
      {dir.path("cut 100%s"),
       dir.path("cut 100%s") + " is a damaged patch of Vantarra II (item 0: data outside the file)\n"},
      {dir.path("changed"),
       dir.path("changed") + " is a damaged patch of Vantarra II (its seal does not match its bytes)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(runWith({c.path}), banner() + c.message + closingNotice()) << c.path;
}

TEST(DialoguePatch, InformationIsShownWithThePauseAfterTheRevision) {
  TempDir dir;
  PatchSource full;
  full.author = "Tr%sl";
  full.revision = -3;
  full.changelog = {"one", "", "three %d"};
  full.otherInfo = "notes";
  writeWholeFile(dir.path("full"), buildPatch(full));
  writeWholeFile(dir.path("empty"), buildPatch(PatchSource{}));
  EXPECT_EQ(runWith({dir.path("full")}), banner() + infoText("Tr%sl", "-3", {"one", "", "three %d"}, "notes") +
                                             PROMPTS + "Unable to open the ISO " + closingNotice());
  // Empty lists: one empty line between "Changelog:" and "Other info:".
  EXPECT_EQ(runWith({dir.path("empty")}, "\n"),
            banner() +
                "Info from the patch:\nAuthor: \nRevision: 0\n<<pause 2000>>\nChangelog:\n\nOther info:\n  \n\n" +
                PROMPTS + "Unable to open the ISO " + closingNotice());
}

// Several patches: each shown in turn under its number, the one prompt, the order the run applies
// them in, one run of them all, and every patch's credits.
TEST(DialogueStack, SeveralPatchesAreShownInTurnAndAppliedInOneRun) {
  TempDir dir;
  std::string image = dir.path("disc.iso");
  createSparseImage(image);
  writeTestTable(image, TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  PatchSource first, second;
  first.author = "first";
  first.credits = {"ca"};
  first.items.push_back({0x1234, 0, 0, 10, 0, patternBytes(10, 1)});
  second.author = "second";
  second.credits = {"cb"};
  second.items.push_back({0x1234, 0, 0, 20, 0, patternBytes(20, 2)});
  writeWholeFile(dir.path("first"), buildPatch(first));
  writeWholeFile(dir.path("second"), buildPatch(second));
  const std::string a = dir.path("first"), b = dir.path("second");
  EXPECT_EQ(runWith({a, b}, image + "\n"), banner() + "\nPatch 1 of 2: " + a + "\n" + infoText("first", "0", {}, "") +
                                               "\nPatch 2 of 2: " + b + "\n" + infoText("second", "0", {}, "") +
                                               PROMPTS + "\nThe patches are applied in this order:\n 1. " + a +
                                               "\n 2. " + b + "\n\rPatching   1/  1\rPatching   1/  1" + SUCCESS_LINE +
                                               "\nThanks to:\n - ca\n - cb\n" + closingNotice());
  EXPECT_TRUE(holdsFile(image, 10, patternBytes(20, 2)));
}

TEST(DialogueImagePath, TheLineIsCutAtItsLineFeedOnly) {
  TempDir dir;
  writeWholeFile(dir.path("p"), buildPatch(PatchSource{}));
  const std::string head = banner() + infoText("", "0", {}, "") + PROMPTS;
  std::string longLine(PATH_LINE_SIZE + 10, 'x');
  struct Case {
    std::string typed, shown;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {dir.path("none") + " \n", dir.path("none") + " "},
      {"\"" + dir.path("none") + "\"\nmore\n", "\"" + dir.path("none") + "\""},
      {dir.path("cut"), dir.path("cut")},
      {longLine + "\n", longLine.substr(0, PATH_LINE_SIZE - 1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runWith({dir.path("p")}, c.typed), head + "Unable to open the ISO " + c.shown + closingNotice())
        << c.typed;
}

TEST(DialogueImagePath, AnOverlongLineIsNotOpenedEvenWhenItsCutNamesAFile) {
  TempDir dir;
  writeWholeFile(dir.path("p"), buildPatch(PatchSource{}));
  // An existing file whose path is exactly as long as the line reader takes, in nested folders
  // because one name may not be that long.
  std::string exact = dir.root;
  // Each round adds 200 characters and leaves between 2 and 201 for the last name and its slash.
  // From a root of 20 characters, ten folders reach 2020, and a slash with 26 letters makes 2047.
  while (PATH_LINE_SIZE - 1 - exact.size() > 201) {
    exact += "/" + std::string(199, 'd');
    ASSERT_EQ(mkdir(exact.c_str(), 0755), 0);
  }
  exact += "/" + std::string(PATH_LINE_SIZE - 2 - exact.size(), 'i');
  ASSERT_EQ(exact.size(), PATH_LINE_SIZE - 1);
  writeWholeFile(exact, std::string(16, '\0'));
  // The reader's buffer is full before "zz", so what it holds is exactly the existing file's path.
  // Only the missing line feed tells that the line was cut.
  std::string output = runWith({dir.path("p")}, exact + "zz\n");
  EXPECT_TRUE(output.ends_with("Unable to open the ISO " + exact + closingNotice())) << output;
}

TEST(DialogueImagePath, ALineThatNamesSomethingUnopenableIsNotTriedInOtherForms) {
  TempDir dir;
  writeWholeFile(dir.path("p"), buildPatch(PatchSource{}));
  const std::string image = dir.path("disc.iso");
  createSparseImage(image);
  // The image is a usable one, so a run that wrongly took it would go on past the opening and not
  // end in this message.
  writeTestTable(image, TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  // A folder whose name ends in a blank: the line names it, and the image without the blank is
  // another file, which the run must not take for it.
  ASSERT_EQ(mkdir((image + " ").c_str(), 0755), 0);
  std::string output = runWith({dir.path("p")}, image + " \n");
  EXPECT_TRUE(output.ends_with("Unable to open the ISO " + image + " " + closingNotice())) << output;
}

// What a second run would find while the dialogue idles: whether it could take the image.
std::string idledImage;
bool idleCouldLock = false;
void idleTryingTheImage() {
  std::FILE* second = std::fopen(idledImage.c_str(), "r+b");
  idleCouldLock = second && lockFileExclusive(second) == FileLock::taken;
  if (second) std::fclose(second);
  testWaits().idle();
}

TEST(DialogueImageLock, TheRunGivesUpTheImageBeforeItIdlesAndNeverTakesAnothersLock) {
  TempDir dir;
  const std::string image = dir.path("disc.iso");
  createSparseImage(image);
  writeTestTable(image, TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  PatchSource missing;
  missing.items.push_back({0x999, 0, 0, 3, 0, patternBytes(100, 5)});
  writeWholeFile(dir.path("missing.vt2"), buildPatch(missing));
  PatchSource fits;
  fits.items.push_back({0x1234, 0, 0, 3, 0, patternBytes(100, 6)});
  writeWholeFile(dir.path("fits.vt2"), buildPatch(fits));
  struct Case {
    const char* road;
    std::string patch, shown;
    bool heldByAnother, secondMayLock;
  } cases[] = {
      {"patched", dir.path("fits.vt2"), "Game patched without errors", false, true},
      {"stopped after the claim", dir.path("missing.vt2"), "Unable to find the file 00000999", false, true},
      {"kept out by another", dir.path("fits.vt2"), IMAGE_IN_USE, true, false},
  };
  idledImage = image;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    std::FILE* other = std::fopen(image.c_str(), "rb");
    ASSERT_TRUE(other);
    if (c.heldByAnother) {
      ASSERT_EQ(lockFileExclusive(other), FileLock::taken);
    }
    idleCouldLock = !c.secondMayLock;
    std::string output = runWith({c.patch}, image + "\n", {testWaits().pause, idleTryingTheImage});
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    EXPECT_EQ(idleCouldLock, c.secondMayLock);
    std::fclose(other);
  }
}

}  // namespace
