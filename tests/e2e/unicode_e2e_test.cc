// End to end: players' paths and texts as they are: a patch in a folder named in Cyrillic and in
// Japanese, image paths with "é" and Japanese typed in UTF-8, and the patch's UTF-8 texts shown byte
// for byte. Under Wine this is the Windows program's wide command line, _wfopen and code pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_writer.h"
#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace {

const std::string SUCCESS = "\nGame patched without errors ;)\n";

std::string layImage(const std::string& path) {
  createSparseImage(path);
  writeTestTable(path, TEST_ROOT_SECTOR, {{0x1000, 0, 1, 100, 1}, {0x10303F6F, 0, 9, 200, 0}});
  return path;
}

PatchSource unicodePatch() {
  PatchSource source;
  source.author = "\xC3\x89quipe Caldrith";                                        // Équipe
  source.changelog = {"\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB4",  // Перевод
                      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93"};        // 日本語 ✓
  source.items.push_back({0x1000, 0, 0, 5, 0, patternBytes(3000, 0x61)});
  return source;
}

TEST(UnicodeE2E, PatchFoldersInAnyLanguageOpenAndTheTextsArriveByteForByte) {
  for (const std::string folder : {"\xD0\x9F\xD0\xB0\xD1\x82\xD1\x87", "\xE3\x83\x91\xE3\x83\x83\xE3\x83\x81"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    std::filesystem::create_directory(std::filesystem::path(dir.path(folder)));
    std::string patch = dir.path(folder) + "/my patch.vt2p";
    writeWholeFile(patch, buildPatch(unicodePatch()));
    std::string image = layImage(dir.path("disc.iso"));
    ProgramRun run = runPatcher({programPath(patch)}, {typedLine(programPath(image))});
    EXPECT_TRUE(run.sawNotice) << run.output;
    EXPECT_NE(run.output.find("Author: \xC3\x89quipe Caldrith\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" + \xD0\x9F\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB4\n + "
                              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x9C\x93\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(SUCCESS), std::string::npos) << run.output;
    EXPECT_TRUE(holdsFile(image, 100, patternBytes(3000, 0x61)));
  }
}

TEST(UnicodeE2E, ImagePathsInAnyLanguageTypedInUtf8Open) {
  for (const std::string name : {"Vantarra \xC3\xA9.iso", "\xE3\x83\xB4\xE3\x82\xA1\xE3\x83\xB3.iso"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string patch = dir.path("fix.vt2p");
    writeWholeFile(patch, buildPatch(unicodePatch()));
    std::string image = layImage(dir.path(name));
    ProgramRun run = runPatcher({programPath(patch)}, {typedLine(programPath(image))});
    EXPECT_TRUE(run.sawNotice) << run.output;
    EXPECT_NE(run.output.find(SUCCESS), std::string::npos) << run.output;
    EXPECT_TRUE(holdsFile(image, 100, patternBytes(3000, 0x61)));
    EXPECT_FALSE(std::filesystem::exists(image + ".vt2undo"));  // the journal beside it came and went
  }
}

}  // namespace
