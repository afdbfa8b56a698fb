// The files that vt2tool writes (a copy, a patch, an extracted file): whole under their names or as
// they were, and a folder that could not be synced told apart from success.
#include "output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halt/halt.h"
#include "support/temp_files.h"

namespace fs = std::filesystem;

namespace {

enum class Fill { whole, diskFull, stops };

// Writes "whole" at its offset, or fails as a full disc does, or stops midway as a failed image read does.
bool fillWhole(void* context, std::FILE* file, std::uint64_t* size) {
  *size = 5;
  Fill fill = *static_cast<Fill*>(context);
  if (fill == Fill::stops && writeFileAt(file, 0, "wh", 2)) stopRun();
  if (fill == Fill::whole) return writeFileAt(file, 0, "whole", 5);
  errno = ENOSPC;
  return false;
}

bool folderSyncFails(const char*) {
  errno = EIO;
  return false;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ToolOutputFile, ANewFileIsWholeUnderItsNameOrAbsentAndAnUnsyncedFolderIsNoSuccess) {
  struct Case {
    const char* what;
    Fill fill;
    bool taken;
    bool (*syncFolder)(const char*);
    NewFile result;
    std::string content;  // at the name afterwards; empty: nothing there
    std::string error;    // after "... <path>: "
  } cases[] = {
      {"named", Fill::whole, false, syncFolderOf, NewFile::named, "whole", ""},
      {"folder unsynced", Fill::whole, false, folderSyncFails, NewFile::nameUnsynced, "whole",
       "Unable to sync the folder of <path>: " + std::string(std::strerror(EIO))},
      {"write fails", Fill::diskFull, false, syncFolderOf, NewFile::notWritten, "", "No space left on device"},
      {"fill stops", Fill::stops, false, syncFolderOf, NewFile::notWritten, "", "Unable to write"},
      {"name taken", Fill::whole, true, syncFolderOf, NewFile::notWritten, "other",
       "Unable to name <path>: the name is taken, or the folder refuses it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path("copy.iso");
    if (c.taken) writeWholeFile(path, "other");
    Fill fill = c.fill;
    std::string error;
    EXPECT_EQ(writeNewFileThrough(path, fillWhole, &fill, &error, c.syncFolder), c.result);
    std::string expected = c.error;
    if (std::size_t at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    // No temporary is ever left beside it.
    EXPECT_EQ(filesIn(dir.root), c.content.empty() ? std::vector<std::string>{} : std::vector<std::string>{"copy.iso"});
    if (!c.content.empty()) {
      EXPECT_EQ(readWholeText(path), c.content);
    }
  }
}

// A patch or an extracted file replaces what had the name only once it is whole.
TEST(ToolOutputFile, AReplacedFileIsTheNewOneOrTheOldAndAnUnsyncedFolderIsNoSuccess) {
  struct Case {
    const char* what;
    bool (*syncFolder)(const char*);
    NewFile result;
  } cases[] = {
      {"named", syncFolderOf, NewFile::named},
      {"folder unsynced", folderSyncFails, NewFile::nameUnsynced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path("out.vt2p");
    writeWholeFile(path, "old");
    std::string error;
    const unsigned char bytes[] = {'n', 'e', 'w'};
    EXPECT_EQ(writeFileReplacing(path, bytes, sizeof bytes, &error, c.syncFolder), c.result);
    EXPECT_EQ(readWholeText(path), "new");
    EXPECT_EQ(filesIn(dir.root), std::vector<std::string>{"out.vt2p"});
    EXPECT_EQ(error.empty(), c.result == NewFile::named) << error;
  }
}

}  // namespace
