// What vt2tool's check, apply and undo share: the run a command holds, its phases, and the
// image claimed, recovered and staged as the patcher does it.
#pragma once
#include <cstdio>
#include <string>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "halt/halt.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "tool.h"

// What a run command holds, released however the command ends (a stop comes out of the shared
// code as RunStop, once it printed its message).
struct ToolRun {
  const char* imagePath = "";
  PatchBuffer patch;
  std::FILE* file = nullptr;
  StagedRecovery recovery;
  StagedImage image;
  RunPlan plan;
  std::string journalPath;         // the image's undo journal
  bool journalFound = false;
  bool journalUnwritable = false;  // check: the commit could not create its journal
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() {
    releaseStagedImage(&image);
    releaseStagedRecovery(&recovery);
    if (file) std::fclose(file);
    releasePatch(&patch);
  }
};

// Runs one phase of a command: false when the shared code stopped in it.
template <typename Phase>
bool ranWhole(Phase phase) {
  try {
    phase();
    return true;
  } catch (const RunStop&) {
    return false;
  }
}

inline constexpr const char* NOT_CHECKED = "%s was not checked\n";
inline constexpr const char* NOT_PATCHED = "%s was not patched\n";
inline constexpr const char* NOT_MEASURED = "Unable to work out what the run would write to %s\n";
inline constexpr const char* COMMIT_STOPPED = "The run on %s stopped; the message above says what became of the image\n";
// The plan stops on what the patch and the image are (a missing file, an unreadable table, an image
// cut short): status 1.
inline constexpr const char* NOTHING_WRITTEN = "Nothing was written to %s\n";

// After the shared code's message, `format` says of the image what became of the command. A stop
// outside the plan is an I/O failure.
int stoppedOnImage(const char* format, const char* imagePath, int status = TOOL_IO_FAILURE);

// Every item found its file already holding what the patch leaves there: nothing to write.
bool alreadyApplied(const RunPlan& plan, const CommitMeasure* measure);

// A run or an undo cut off on the image is finished first, as the patcher does.
void finishInterruptedRun(std::FILE* file, const char* image);

std::FILE* openImageFile(const std::string& path, const char* mode);

// One run at a time on an image, and the name of its journal, before anything looks for one.
void claimImage(ToolRun* run);

// Whether `name` reaches the image's own journal, in any spelling the system takes for it.
bool isJournalName(const ToolRun& run, const std::string& name);

// A file the run makes (an undo file, a patched copy) needs a name of its own, checked once the
// image is claimed: nothing may have it (the image neither), and it may not be the image's journal
// nor end as journals do, since a run on the image of that name would take it for its journal and
// remove it or put it back. True, with the message printed, when `name` is refused.
bool nameRefused(const ToolRun& run, const char* what, const std::string& name);

// The image as apply's recovery of a cut-off run will leave it, staged in memory beneath `image`:
// nothing is written and the journal stays. What else is at the journal's name stops the run as it
// stops apply.
JournalFound stageRecovered(ToolRun* run);

// The patch loaded and checked, the image opened: the start of check and apply. From here the
// patcher's own texts (a stop's message, an overflow) go to standard error.
int openRun(const std::string& patchPath, const std::string& imagePath, const char* mode, ToolRun* run);
