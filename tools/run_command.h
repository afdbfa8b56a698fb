// What vt2tool's check, apply and undo share around the run (src/run): its phases, the image opened,
// the names a run may not write, and what a stop leaves of a command.
#pragma once
#include <cstdio>
#include <string>

#include "halt/halt.h"
#include "run/run_session.h"
#include "tool.h"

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

// After the shared code's message, `format` says of the image what became of the command (on the
// stream the shared code prints to). A stop outside the plan is an I/O failure.
int stoppedOnImage(const char* format, const char* imagePath, int status = TOOL_IO_FAILURE);

// A run or an undo cut off on the image is finished first, as the patcher does.
void finishInterruptedRun(RunSession* run);

std::FILE* openImageFile(const std::string& path, const char* mode, std::FILE* messages = stderr);

// Whether `name` reaches the image's own journal, in any spelling the system takes for it.
bool isJournalName(const RunSession& run, const std::string& name);

// A file the run makes (an undo file, a patched copy) needs a name of its own, checked once the
// image is claimed: nothing may have it (the image neither), and it may not be the image's journal
// nor end as journals do, since a run on the image of that name would take it for its journal and
// remove it or put it back. True, with the message printed, when `name` is refused.
bool nameRefused(const RunSession& run, const char* what, const std::string& name);
// The same without the first rule, for a name that --force lets the run write over.
bool journalNameRefused(const RunSession& run, const char* what, const std::string& name);

// The patch loaded and checked, the image opened: the start of check and apply. Their refusals, and
// from here the patcher's own texts (a stop's message, an overflow), go to `messages`.
int openRun(const std::string& patchPath, const std::string& imagePath, const char* mode, RunSession* run,
            std::FILE* messages = stderr);
