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
  if (fill == Fill::stops && writeFileAt(file, 0, "wh", 2)) stopRun(StopKind::imageUnreadable, "%s", "");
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
    Naming naming;
    Fill fill;
    bool taken;
    bool (*syncFolder)(const char*);
    NewFile result;
    std::string content;  // at the name afterwards; empty: nothing there
    std::string error;    // after "... <path>: "
  } cases[] = {
      {"named", Naming::newName, Fill::whole, false, syncFolderOf, NewFile::named, "whole", ""},
      {"folder unsynced", Naming::newName, Fill::whole, false, folderSyncFails, NewFile::nameUnsynced, "whole",
       "Unable to sync the folder of <path>: " + std::string(std::strerror(EIO))},
      {"write fails", Naming::newName, Fill::diskFull, false, syncFolderOf, NewFile::notWritten, "",
       "No space left on device"},
      {"fill stops", Naming::newName, Fill::stops, false, syncFolderOf, NewFile::notWritten, "", "Unable to write"},
      {"name taken", Naming::newName, Fill::whole, true, syncFolderOf, NewFile::notWritten, "other",
       "Unable to name <path>: the name is taken, or the folder refuses it"},
      // What has the name stays until the new file is whole.
      {"taken, replaced", Naming::replacing, Fill::whole, true, syncFolderOf, NewFile::named, "whole", ""},
      {"taken, replacing write fails", Naming::replacing, Fill::diskFull, true, syncFolderOf, NewFile::notWritten,
       "other", "No space left on device"},
      {"taken, replacing fill stops", Naming::replacing, Fill::stops, true, syncFolderOf, NewFile::notWritten, "other",
       "Unable to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path("copy.iso");
    if (c.taken) writeWholeFile(path, "other");
    Fill fill = c.fill;
    std::string error;
    EXPECT_EQ(writeFileThrough(path, c.naming, fillWhole, &fill, &error, c.syncFolder), c.result);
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

// The one check before any output is written: what the command reads is refused, force or not; any
// other file that has the name, only without force.
TEST(ToolOutputFile, AnOutputNameIsRefusedWhenItIsKeptOrTakenWithoutForce) {
  TempDir dir;
  const std::string input = dir.path("input"), other = dir.path("other"), fresh = dir.path("fresh");
  writeWholeFile(input, "input");
  writeWholeFile(other, "other");
  fs::create_symlink(input, dir.path("link"));
  fs::create_directory(dir.path("sub"));
  const std::vector<KeptFile> kept = {{dir.path("absent"), "absent"}, {input, "the input"}};
  struct Case {
    std::string path;
    bool force;
    bool refused;
  } cases[] = {
      {fresh, false, false},
      {fresh, true, false},
      {other, false, true},
      {other, true, false},
      {input, false, true},
      {input, true, true},
      {dir.path("link"), true, true},  // the input by another name
      {dir.path("sub/../input"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.force ? " forced" : ""));
    EXPECT_EQ(outputRefused("output", c.path, c.force, kept), c.refused);
  }
  EXPECT_EQ(readWholeText(input), "input");
  EXPECT_EQ(readWholeText(other), "other");
}

}  // namespace
