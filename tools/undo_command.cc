// `undo`: the way back with a kept undo file, or with the image's own journal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commit/commit.h"
#include "platform/platform.h"
#include "run_command.h"
#include "tool.h"
#include "write_hook.h"

namespace {

// undo --remove: the undo file goes once the image holds its old bytes.
int removeUndoFile(const UndoOptions& options, int status) {
  const char* undo = options.undoPath.c_str();
  if (status != TOOL_OK || !options.remove || removeFile(undo)) return status;
  printText(stderr, "Unable to remove the undo file %s: %s\n", undo, std::strerror(errno));
  return TOOL_IO_FAILURE;
}

// What the undo file's check found, and for an applicable one (or a forced one) its old bytes put back.
int putBackUndoFile(const UndoOptions& options, RunSession* run, const UndoCheck& check) {
  const char* undo = options.undoPath.c_str();
  const char* image = run->imagePath;
  int status = TOOL_OK;
  switch (check.state) {
    case UndoState::unreadable:
      printText(stderr, "Unable to read the undo file %s: %s\n", undo, std::strerror(errno));
      status = TOOL_IO_FAILURE;
      break;
    case UndoState::damaged:
      printText(stderr, "%s is not a complete undo file, or it is damaged\n", undo);
      status = TOOL_USER_ERROR;
      break;
    case UndoState::otherImage:
      printText(stderr, "The undo file %s belongs to another image than %s\n", undo, image);
      status = TOOL_USER_ERROR;
      break;
    case UndoState::alreadyUndone:
      printText(stdout, "%s already holds the old bytes of %s: nothing to put back\n", image, undo);
      break;
    case UndoState::differs:
      if (!options.force) {
        printText(stderr,
                  "Range %llu of %s (%llu bytes at byte %llu of %s) does not hold what the run wrote: the image "
                  "changed since. --force puts the old bytes back anyway.\n",
                  static_cast<unsigned long long>(check.range), undo, static_cast<unsigned long long>(check.length),
                  static_cast<unsigned long long>(check.offset), image);
        status = TOOL_USER_ERROR;
        break;
      }
      [[fallthrough]];
    case UndoState::fileDiffers:
      // Its ranges hold what the run wrote, but a file around them changed: putting them back would tear it.
      if (!options.force && check.state == UndoState::fileDiffers) {
        printText(stderr,
                  "A file that %s records (in the %llu bytes at byte %llu of %s) is not as the run left it: the "
                  "image changed since. --force puts the old bytes back anyway.\n",
                  undo, static_cast<unsigned long long>(check.length), static_cast<unsigned long long>(check.offset),
                  image);
        status = TOOL_USER_ERROR;
        break;
      }
      [[fallthrough]];
    case UndoState::applicable:
      if (!runStep(run, RunPhase::commit, [&] { undoWithFile(undo, run->file, image, TOOL_WRITE_HOOK); }))
        return reportCommitStop(*run, "undo");
      printText(stdout, "Put back %llu bytes in %llu ranges of %s from %s\n",
                static_cast<unsigned long long>(check.bytes), static_cast<unsigned long long>(check.ranges), image,
                undo);
      break;
  }
  return status;
}

}  // namespace

int runUndo(const UndoOptions& options) {
  RunSession run;
  run.file = openImageFile(options.imagePath, "r+b");
  if (!run.file) return TOOL_IO_FAILURE;
  run.messages = stderr;
  run.imagePath = options.imagePath.c_str();
  noteToolRecovery(&run);
  const char* undo = options.undoPath.c_str();
  const char* image = run.imagePath;
  bool ownJournal = false, putBack = false;
  UndoCheck check{};
  if (!claimRunImage(&run)) return reportStop(run, NOT_PATCHED);
  // The image's own journal: putting it back is what any run on the image does first.
  ownJournal = isJournalName(run, options.undoPath);
  bool met = false;
  if (ownJournal) {
    met = runStep(&run, RunPhase::claim, [&] { putBack = undoJournalOf(run.file, image, TOOL_WRITE_HOOK); });
  } else if (recoverRunImage(&run)) {
    noteRecovery(run);
    met = runStep(&run, RunPhase::claim, [&] { check = checkUndoFile(undo, run.file); });
  }
  if (!met) return reportStop(run, NOT_PATCHED);
  if (ownJournal) {
    std::fclose(run.file);
    run.file = nullptr;
    if (putBack)
      printText(stdout, "Put back the run recorded in %s, the undo journal of %s\n", undo, image);
    else
      printText(stdout, "%s held nothing to put back\n", undo);
    // Put back, the journal's name is gone; a second name of it (a kept undo file) is still there.
    return nameIsTaken(undo) ? removeUndoFile(options, TOOL_OK) : TOOL_OK;
  }
  int status = putBackUndoFile(options, &run, check);
  std::fclose(run.file);
  run.file = nullptr;
  return removeUndoFile(options, status);
}
