// What vt2tool's check, apply and undo share around the run (src/run): the image opened, the names a
// run may not write, and a stopped run's verdict in the tool's words.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "run/run_session.h"
#include "tool.h"

inline constexpr const char* NOT_CHECKED = "%s was not checked\n";
inline constexpr const char* NOT_PATCHED = "%s was not patched\n";
inline constexpr const char* NOT_MEASURED = "Unable to work out what the run would write to %s\n";
// The plan stops on what the patch and the image are (a missing file, an unreadable table, an image
// cut short): status 1.
inline constexpr const char* NOTHING_WRITTEN = "Nothing was written to %s\n";

// The exit status of a stopped run: an I/O failure for the system's stops, else the user's mistake.
int stopStatus(const RunStop& stop);
// A stopped run's message in the tool's words, then `format` (filled in with the image's path) says
// what became of the image, on the run's messages; gives the stop's status.
int reportStop(const RunSession& run, const char* format);

// A stopped commit (of a run, or of an undo: `what`) in the tool's words, then what it left of the
// image, said truly: as it was, or its journal beside it for the next run; gives the stop's status.
int reportCommitStop(const RunSession& run, const char* what);

// A run or an undo cut off on the image is finished first, as the patcher does, and said so.
void noteToolRecovery(RunSession* run);
// Says that a cut-off run was put back first, when one was.
void noteRecovery(const RunSession& run);

// Opens the image, refusing a folder by its name; prints why it cannot on `messages`.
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

// The patches loaded and checked (one, or several applied as one run), the image opened: the start
// of check and apply. Their refusals, and
// from here the patcher's own texts (an overflow, a warning), go to `messages`.
int openRun(const std::vector<std::string>& patchPaths, const std::string& imagePath, const char* mode, RunSession* run,
            std::FILE* messages = stderr);
