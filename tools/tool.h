// vt2tool's commands and what they share: exit statuses, id parsing and the options of each command.
// Each command prints its own messages and gives the process's exit status.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int TOOL_OK = 0;
inline constexpr int TOOL_USER_ERROR = 1;  // bad arguments, manifest, patch or image contents
inline constexpr int TOOL_IO_FAILURE = 2;  // a file that cannot be opened, read or written

// An id as the tool takes it: 1 to 8 hex digits, with or without "0x". Always hex, never decimal.
bool parseHexId(std::string_view text, std::uint32_t* id);

struct MakeOptions {
  std::string manifestPath;
  std::string outputPath;
  std::string sourceImagePath;  // the original image: every item's source and result digests
  std::string upgradeFromPath;  // the revision before: its results as previous digests
  bool noIdentity = false;      // identity blocks left all zeros, as patches had them before
  bool force = false;           // write over a file that has the output's name (never over an input)
};

struct DiffOptions {
  std::string originalPath;
  std::string modifiedPath;
  std::string outputPath;
  std::string infoPath;         // a TOML file of the patch's texts: a manifest's keys without items
  std::string upgradeFromPath;  // the revision before, as for make
  std::string manifestFolder;   // not empty: the manifest and data files that make turns into the patch
  bool force = false;           // write over an existing patch (never over an image)
  // Texts given on the command line, over those of the info file.
  bool hasAuthor = false, hasRevision = false, hasChangelog = false, hasCredits = false, hasOtherInfo = false;
  std::string author;
  std::int32_t revision = 0;
  std::vector<std::string> changelog, credits;
  std::string otherInfo;
};

struct InfoOptions {
  std::string patchPath;
};

struct ListOptions {
  std::string imagePath;
  std::string archiveId;  // empty: the root table
  bool digests = false;   // each entry's digest, to compare two images file by file
};

struct ExtractOptions {
  std::string imagePath;
  std::string fileId;
  std::string archiveId;  // empty: the file is in the root table
  std::string outputPath;
  bool trim = false;   // cut the run to the entry's size when that is smaller
  bool force = false;  // write over a file that has the output's name (never over the image)
};

struct CheckOptions {
  std::vector<std::string> patchPaths;  // one patch, or several applied as one run (a stack)
  std::string patchPath;                // their name in the messages: "A" or "A + B"
  std::string imagePath;
  bool json = false;            // one JSON object, also when the check fails
  bool ignoreIdentity = false;  // work the run out as if no item had an identity
};

struct ApplyOptions {
  std::vector<std::string> patchPaths;  // one patch, or several applied as one run (a stack)
  std::string patchPath;                // their name in the messages: "A" or "A + B"
  std::string imagePath;
  std::string keepUndoPath;     // empty: the run's journal is removed
  bool ignoreIdentity = false;  // apply every item as if it had no identity (an author's changed image)
  std::string outputPath;       // not empty: the patched image goes to this new file, the original stays
  bool force = false;           // the copy may write over a file of its name (never the image, its journal, the patch)
  bool quiet = false;           // no progress line
};

struct UndoOptions {
  std::string undoPath;
  std::string imagePath;
  bool force = false;   // put back ranges that no longer hold what the run wrote
  bool remove = false;  // remove the undo file once it was put back
};

struct PatchBuffer;
// Loads and checks a patch as the patcher does, with its messages on `messages`.
int loadToolPatch(const std::string& patchPath, PatchBuffer* patch, std::FILE* messages = stderr);

struct FileDigest;
// A file digest as the tool shows it: 32 hex digits, the high 64 bits first.
std::string digestText(const FileDigest& digest);

int runMake(const MakeOptions& options);
int runDiff(const DiffOptions& options);
int runInfo(const InfoOptions& options);
int runList(const ListOptions& options);
int runExtract(const ExtractOptions& options);
int runCheck(const CheckOptions& options);
// The JSON object of a check that failed before its report (a usage mistake among them): "result":
// "error" and the message, which also went to standard error.
void printCheckFailure(const CheckOptions& options, const std::string& message);
int runApply(const ApplyOptions& options);
int runUndo(const UndoOptions& options);
