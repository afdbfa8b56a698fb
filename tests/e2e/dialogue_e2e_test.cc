// End-to-end runs of the real patcher through every road of its dialogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "patch/patch_file.h"
#include "patch/patch_writer.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace {

std::string banner() {
  return std::string("Vantarra II patcher ") + VT2_VERSION + "\n" + VT2_WEB_ADDRESS_TEXT + "\n\n";
}

// The program's texts, written out here on their own so that a slip in the program's copy shows.
std::string closingNotice() {
  const std::string mail = VT2_SUPPORT_EMAIL_TEXT;
  return "\n\nNothing's more to do, you can exit clicking the red X button on top-right\n"
         "of this window. If you have problems, please report them to\n" +
         mail + " with VT2PATCHERR as subject. If you want to create\na patch with this software, conctact me to " +
         mail +
         " with\nVT2MAKEPATCH as subject. Other mails with other subjects or contents\n"
         "that will not match will be completely ignored.";
}

const std::string USAGE = "Please start the program dragging into the executable the patch for\nVantarra II.\n";

const std::string PROMPTS =
    "\nNow please specific the name of the ISO of Vantarra II Caldrith.\n"
    "After pressing the RETURN key the ISO will be edited, so be sure to create a\n"
    "backup of your ISO in case that your original disc is ruined.\nISO: ";

PatchSource fullPatch() {
  PatchSource source;
  source.author = "Mira 100%";
  source.revision = 12;
  source.changelog = {"New script", "Fixed %s in menus"};
  source.credits = {"Testers", "You"};
  source.otherInfo = "Keep a backup.";
  return source;
}

const std::string FULL_INFO =
    "Info from the patch:\nAuthor: Mira 100%\nRevision: 12\n\nChangelog:\n + New script\n + Fixed %s in menus\n"
    "\nOther info:\n  Keep a backup.\n\n";
const std::string EMPTY_INFO = "Info from the patch:\nAuthor: \nRevision: 0\n\nChangelog:\n\nOther info:\n  \n\n";

void expectStop(const ProgramRun& run, const std::string& expected) {
  EXPECT_TRUE(run.sawNotice);
  EXPECT_FALSE(run.endedByItself) << "the program must idle until it is ended";
  EXPECT_EQ(run.output, expected);
}

TEST(DialogueEndToEnd, NoPatchGetsTheUsageAndSeveralAreTakenInTurn) {
  expectStop(runPatcher({}), banner() + USAGE + closingNotice());
  expectStop(runPatcher({"one", "two"}), banner() + "\nPatch 1 of 2: one\nUnable to open one\n" + closingNotice());
}

TEST(DialogueEndToEnd, UnusablePatchesAreRefused) {
  TempDir dir;
  writeWholeFile(dir.path("wrong.vt2"), std::string("PK\3\4 not a patch"));
  std::vector<unsigned char> damaged = layOutPatch(fullPatch());
  damaged[4] = 0xF0;  // the info block now lies far outside the file
  scramblePatchBytes(damaged.data(), damaged.size());
  writeWholeFile(dir.path("damaged.vt2"), damaged);
  const std::string missing = programPath(dir.path("missing.vt2"));
  const std::string wrong = programPath(dir.path("wrong.vt2"));
  const std::string broken = programPath(dir.path("damaged.vt2"));
  expectStop(runPatcher({missing}), banner() + "Unable to open " + missing + "\n" + closingNotice());
  expectStop(runPatcher({wrong}), banner() + wrong + " is an invalid patch of Vantarra II\n" + closingNotice());
  expectStop(
      runPatcher({broken}),
      banner() + broken + " is a damaged patch of Vantarra II (info block outside the file)\n" + closingNotice());
}

TEST(DialogueEndToEnd, ShortPatchesAreDescrambledWithTheKeyAlignedToTheirEnd) {
  // Only a key aligned with the end of the file turns these bytes into the magic; what follows is
  // too short for a header, so the patch is refused as damaged rather than invalid.
  TempDir dir;
  for (std::size_t length : {8u, 13u}) {
    std::vector<unsigned char> bytes(length, 0);
    bytes[0] = 'V', bytes[1] = 'T', bytes[2] = '2', bytes[3] = 'P';
    scramblePatchBytes(bytes.data(), bytes.size());
    std::string path = dir.path("short" + std::to_string(length));
    writeWholeFile(path, bytes);
    expectStop(
        runPatcher({programPath(path)}),
        banner() + programPath(path) + " is a damaged patch of Vantarra II (header cut short)\n" + closingNotice());
  }
}

TEST(DialogueEndToEnd, EmptyTextsCountAndNegativeCountsMeanNone) {
  TempDir dir;
  PatchSource source;
  source.changelog = {"", "x"};
  source.credits = {"gone"};
  std::vector<unsigned char> bytes = layOutPatch(source);
  auto setU32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  auto getU32 = [&](std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  std::uint32_t info = getU32(4);
  setU32(info + getU32(info + 4), 0xFFFFFFFFu);  // credits: -1 texts
  setU32(getU32(8), 0xFFFFFFFBu);                // items: -5
  scramblePatchBytes(bytes.data(), bytes.size());
  writeWholeFile(dir.path("p.vt2"), bytes);
  createSparseImage(dir.path("disc.iso"));
  writeTestTable(dir.path("disc.iso"), TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  expectStop(runPatcher({programPath(dir.path("p.vt2"))}, {typedLine(programPath(dir.path("disc.iso"))), false, 0}),
             banner() + "Info from the patch:\nAuthor: \nRevision: 0\n\nChangelog:\n + \n + x\n\nOther info:\n  \n\n" +
                 PROMPTS + "\nGame patched without errors ;)\n\nThanks to:\n" + closingNotice());
}

TEST(DialogueEndToEnd, ValidPatchShowsItsInformationAndAsksForTheImage) {
  TempDir dir;
  writeWholeFile(dir.path("full.vt2"), buildPatch(fullPatch()));
  writeWholeFile(dir.path("empty.vt2"), buildPatch(PatchSource{}));
  expectStop(runPatcher({programPath(dir.path("full.vt2"))}, {typedLine(""), false, 0}),
             banner() + FULL_INFO + PROMPTS + "Unable to open the ISO " + closingNotice());
  // End of input before any character: the same empty path.
  expectStop(runPatcher({programPath(dir.path("empty.vt2"))}, {"", true, 0}),
             banner() + EMPTY_INFO + PROMPTS + "Unable to open the ISO " + closingNotice());
}

TEST(DialogueEndToEnd, StrayQuotesAreKeptAndAQuotedPathOpensWhatItQuotes) {
  TempDir dir;
  writeWholeFile(dir.path("p.vt2"), buildPatch(PatchSource{}));
  createSparseImage(dir.path("disc.iso"), 4 * 1024 * 1024);
  const std::string image = programPath(dir.path("disc.iso"));
  // Blanks at either end are dropped (APastedPathOpensInEveryFormOfItsTerminal), but quotes that
  // are not one pair around the path are kept.
  std::vector<std::string> typedPaths = {"\"" + image, image + "\"", "\"\"" + image + "\"\""};
  for (const std::string& typed : typedPaths) {
    expectStop(runPatcher({programPath(dir.path("p.vt2"))}, {typedLine(typed), false, 0}),
               banner() + EMPTY_INFO + PROMPTS + "Unable to open the ISO " + typed + closingNotice());
  }
  // As a path dragged into the console window comes: in one pair of quotation marks.
  expectStop(runPatcher({programPath(dir.path("p.vt2"))}, {typedLine("\"" + image + "\""), false, 0}),
             banner() + EMPTY_INFO + PROMPTS + "\nGame patched without errors ;)\n\nThanks to:\n" + closingNotice());
}

// How a file dragged into a terminal or copied from a file manager arrives as the typed line. On
// Windows only the console's double quotes are undone (there a backslash separates folders).
TEST(DialogueEndToEnd, APastedPathOpensInEveryFormOfItsTerminal) {
  TempDir dir;
  writeWholeFile(dir.path("p.vt2"), buildPatch(PatchSource{}));
  std::filesystem::create_directory(dir.path("My Games"));
  const std::string image = dir.path("My Games/Mira's copy (2).iso");
  createSparseImage(image, 4 * 1024 * 1024);
  const std::string success = banner() + EMPTY_INFO + PROMPTS + "\nGame patched without errors ;)\n\nThanks to:\n";
  struct Case {
    const char* form;
    std::string typed;
    bool windows;  // also a form on Windows
  } cases[] = {
      {"blanks after it", programPath(image) + "  ", true},
      {"blanks before it, typed after the prompt's own", "  " + programPath(image), true},
      {"a blank before double quotes", " \"" + programPath(image) + "\"", true},
      {"double quotes", "\"" + programPath(image) + "\" ", true},
      {"single quotes", "'" + dir.path("My Games/Mira'\\''s copy (2).iso") + "' ", false},
      {"backslash escapes", dir.path("My\\ Games/Mira\\'s\\ copy\\ \\(2\\).iso "), false},
      {"a file URL", "file://" + dir.path("My%20Games/Mira%27s%20copy%20(2).iso"), false},
  };
  for (const Case& c : cases) {
    if (testingWindowsProgram() && !c.windows) continue;
    SCOPED_TRACE(c.form);
    expectStop(runPatcher({programPath(dir.path("p.vt2"))}, {typedLine(c.typed), false, 0}), success + closingNotice());
  }
  // The line as typed comes first: a file whose name ends in a blank is that file.
  if (!testingWindowsProgram()) {
    std::string blank = dir.path("disc.iso ");
    createSparseImage(blank);
    writeTestTable(blank, TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
    createSparseImage(dir.path("disc.iso"));
    writeTestTable(dir.path("disc.iso"), TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
    PatchSource source;
    source.items.push_back({0x1234, 0, 0, 3, 0, patternBytes(100, 5)});
    writeWholeFile(dir.path("one.vt2"), buildPatch(source));
    ProgramRun run = runPatcher({dir.path("one.vt2")}, {typedLine(blank), false, 0});
    EXPECT_NE(run.output.find("Game patched without errors"), std::string::npos) << run.output;
    EXPECT_TRUE(holdsFile(blank, 10, patternBytes(100, 5)));
    EXPECT_FALSE(holdsFile(dir.path("disc.iso"), 10, patternBytes(100, 5)));
  }
  // A form that opens nothing: the failure shows the line as typed.
  const std::string missing = "'" + dir.path("My Games/missing.iso") + "' ";
  expectStop(runPatcher({programPath(dir.path("p.vt2"))}, {typedLine(missing), false, 0}),
             banner() + EMPTY_INFO + PROMPTS + "Unable to open the ISO " + missing + closingNotice());
}

// A typed path's shorthand: "~/" for the home folder on Linux, "%NAME%" for a variable on Windows.
// The run patches the file it stands for; one that names no file fails with the line as typed.
TEST(DialogueEndToEnd, ATypedShorthandOpensTheFileItStandsFor) {
  TempDir dir;
  std::filesystem::create_directories(dir.path("home/My Games"));
  const std::string image = dir.path("home/My Games/v.iso");
  createSparseImage(image);
  writeTestTable(image, TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  PatchSource source;
  source.items.push_back({0x1234, 0, 0, 3, 0, patternBytes(100, 9)});
  writeWholeFile(dir.path("one.vt2"), buildPatch(source));
  const bool windows = testingWindowsProgram();
  const std::vector<std::string> environment = {windows ? "VT2_GAMES=" + programPath(dir.path("home/My Games"))
                                                        : "HOME=" + dir.path("home")};
  const std::string typed = windows ? "%VT2_GAMES%\\v.iso" : "~/My Games/v.iso";
  ProgramInput input;
  input.environment = environment;
  input.text = typedLine(typed);
  ProgramRun run = runPatcher({programPath(dir.path("one.vt2"))}, input);
  EXPECT_NE(run.output.find("Game patched without errors"), std::string::npos) << run.output;
  EXPECT_TRUE(holdsFile(image, 10, patternBytes(100, 9)));
  EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));

  const std::string missing = windows ? "%VT2_GAMES%\\missing.iso" : "~/My Games/missing.iso";
  input.text = typedLine(missing);
  run = runPatcher({programPath(dir.path("one.vt2"))}, input);
  EXPECT_TRUE(run.output.ends_with("Unable to open the ISO " + missing + closingNotice())) << run.output;
}

TEST(DialogueEndToEnd, OverlongPathLineIsNotOpenedAndTheRestIsNeverRead) {
  TempDir dir;
  writeWholeFile(dir.path("p.vt2"), buildPatch(PatchSource{}));
  std::string line(3000, 'x');
  ProgramRun run = runPatcher({programPath(dir.path("p.vt2"))}, {typedLine(line) + typedLine("more"), false, 500});
  expectStop(run, banner() + EMPTY_INFO + PROMPTS + "Unable to open the ISO " + line.substr(0, 2047) + closingNotice());
}

TEST(DialogueEndToEnd, EmptyPatchOnAnImageEndsWithSuccessAndCreditsThenNothingMore) {
  TempDir dir;
  PatchSource source = fullPatch();
  writeWholeFile(dir.path("p.vt2"), buildPatch(source));
  createSparseImage(dir.path("disc.iso"));
  writeTestTable(dir.path("disc.iso"), TEST_ROOT_SECTOR, {{0x1234, 0, 0, 10, 100}});
  // Typing goes on after the path: none of it is read, and nothing follows the notice.
  ProgramRun run = runPatcher({programPath(dir.path("p.vt2"))},
                              {typedLine(programPath(dir.path("disc.iso"))) + typedLine("again"), false, 500});
  expectStop(run, banner() + FULL_INFO + PROMPTS +
                      "\nGame patched without errors ;)\n\nThanks to:\n - Testers\n - You\n" + closingNotice());
}

}  // namespace
