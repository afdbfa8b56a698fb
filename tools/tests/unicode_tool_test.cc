// vt2tool's every command on folders and files named in Cyrillic and in Japanese: make (the manifest,
// a data file beside it, the patch written), info, ls, extract (its output), check, apply with a kept
// undo file, and undo. Under Wine (tests/windows/run_wine_e2e.sh) this is the Windows tool's wide
// entry and its UTF-8 file calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/sparse_image.h"
#include "support/temp_files.h"
#include "tests/tool_run.h"

namespace fs = std::filesystem;

namespace {

// Root: one file, an archive of 8 sectors whose table is at its first sector, a pool of 100.
const std::vector<TestEntry> ROOT = {
    {0x1000, 1, 0, 16, 11}, {0x2000, 2, 7, 32, 8 * 2048}, {TEST_POOL_ID, 0, 99, 1024, 0}};
const std::vector<TestEntry> ARCHIVE = {{0x2001, 0x10, 0, 33, 5}};

struct Names {
  const char* folder;
  const char* manifest;
  const char* data;  // beside the manifest, named by it
  const char* patch;
  const char* image;
  const char* extracted;
  const char* undo;
};

const Names LANGUAGES[] = {
    {
        "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB4",               // Перевод
        "\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x84\xD0\xB5\xD1\x81\xD1\x82.toml",  // манифест.toml
        "\xD0\xB3\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0.txt",                           // глава.txt
        "\xD0\xBF\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB4.vt2p",          // перевод.vt2p
        "\xD0\xBE\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7 \xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA\xD0\xB0.iso",  // образ
                                                                                                  // диска.iso
        "\xD0\xB3\xD0\xBB\xD0\xB0\xD0\xB2\xD0\xB0 \xD0\xB8\xD0\xB7 "
        "\xD0\xBE\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB7\xD0\xB0.txt",  // глава из образа.txt
        "\xD0\xBE\xD1\x82\xD0\xBA\xD0\xB0\xD1\x82.undo",         // откат.undo
    },
    {
        "\xE7\xBF\xBB\xE8\xA8\xB3",                  // 翻訳
        "\xE7\x9B\xAE\xE9\x8C\xB2.toml",             // 目録.toml
        "\xE7\xAC\xAC\xE4\xB8\x80\xE7\xAB\xA0.txt",  // 第一章.txt
        "\xE7\xBF\xBB\xE8\xA8\xB3.vt2p",             // 翻訳.vt2p
        "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF "
        "\xE3\x82\xA4\xE3\x83\xA1\xE3\x83\xBC\xE3\x82\xB8.iso",   // ディスク イメージ.iso
        "\xE6\x8A\xBD\xE5\x87\xBA.txt",                           // 抽出.txt
        "\xE5\x85\x83\xE3\x81\xAB\xE6\x88\xBB\xE3\x81\x99.undo",  // 元に戻す.undo
    },
};

TEST(ToolRunE2E, EveryCommandTakesFoldersAndFilesNamedInAnyLanguage) {
  for (const Names& names : LANGUAGES) {
    SCOPED_TRACE(names.folder);
    TempDir dir;
    const std::string folder = dir.path(names.folder);
    fs::create_directory(fs::path(folder));
    auto at = [&](const char* name) { return folder + "/" + name; };
    const std::vector<unsigned char> chapter = patternBytes(3000, 0x41);  // two sectors: it moves to the pool
    writeWholeFile(at(names.data), chapter);
    writeWholeFile(at(names.manifest), std::string("author = \"") + names.folder + "\"\nrevision = 1\n\n[[items]]\n" +
                                           "file = \"0x2001\"\narchive = \"0x2000\"\ndata = \"" + names.data + "\"\n");
    const std::string patch = programPath(at(names.patch)), image = programPath(at(names.image));
    const std::string undo = programPath(at(names.undo)), extracted = programPath(at(names.extracted));

    ToolRun made = runTool({"make", programPath(at(names.manifest)), "-o", patch});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.rfind("Wrote " + patch + ": 1 item, ", 0), 0u) << made.out;
    ToolRun info = runTool({"info", patch});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind(std::string("Author: ") + names.folder + "\n", 0), 0u) << info.out;

    createSparseImage(at(names.image));
    writeTestTable(at(names.image), TEST_ROOT_SECTOR, ROOT);
    writeTestTable(at(names.image), TEST_DATA_BASE + 32, ARCHIVE);
    const ImageDigest before = imageDigest(at(names.image));
    ToolRun listed = runTool({"ls", image});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("Root table at sector 1840: 3 entries\n", 0), 0u) << listed.out;

    ToolRun checked = runTool({"check", "--json", patch, image});
    EXPECT_EQ(checked.status, 0) << checked.err;
    ASSERT_TRUE(nlohmann::json::accept(checked.out)) << checked.out;
    nlohmann::json report = nlohmann::json::parse(checked.out);
    EXPECT_EQ(report["image"], image);
    EXPECT_EQ(report["result"], "applies");
    EXPECT_EQ(report["items"][0]["road"], "pool");

    ToolRun applied = runTool({"apply", patch, image, "--keep-undo", undo});
    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_NE(applied.out.find("Undo file: " + undo + "\n"), std::string::npos) << applied.out;
    ToolRun copied = runTool({"extract", image, "0x2001", "--archive", "0x2000", "--trim", "-o", extracted});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.out, "Wrote 3000 bytes of file 00002001 to " + extracted + "\n");
    EXPECT_EQ(readWholeFile(at(names.extracted)), chapter);

    ToolRun undone = runTool({"undo", undo, image, "--remove"});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(imageDigest(at(names.image)), before);
    EXPECT_FALSE(fs::exists(fs::path(at(names.undo))));
    EXPECT_FALSE(fs::exists(fs::path(at(names.image) + ".vt2undo")));
  }
}

}  // namespace
