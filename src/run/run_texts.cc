// The pieces of a run that the console and the page both show, and the road by which it ended.
#include "run/run_texts.h"

#include <cstdio>

#include "build_config.h"
#include "platform/platform.h"

// Prints a patch's information to standard output and turns how a run ended into a road, a yes or
// no on whether the system failed, and a display name. The list printer walks its list by index,
// so a list with a count of zero prints nothing, and its format must take exactly one string. The
// functions that sort a run's end keep no state, so they can be called in any order.
void printPatchList(const PatchBuffer& patch, StringList list, const char* lineFormat) {
  for (std::int32_t k = 0; k < list.textCount; ++k) printText(stdout, lineFormat, listText(patch, list, k));
}

// The order of the tests is the rule. Files left out outrank the rest, so 2, 3, false gives
// filesLeftOut. alreadyApplied needs both a skipped item and nothing to write, so 0, 3, true and
// 0, 0, false both end as applied.
RunRoad runRoad(std::int32_t notWritten, std::int32_t alreadyApplied, bool changesSomething) {
  if (notWritten > 0) return RunRoad::filesLeftOut;
  if (alreadyApplied > 0 && !changesSomething) return RunRoad::alreadyApplied;
  return RunRoad::applied;
}

bool stopIsTheSystems(StopKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when StopKind gains one.
  switch (kind) {
    case StopKind::tableUnreadable:
    case StopKind::imageCutShort:
    case StopKind::missingArchive:
    case StopKind::missingFile:
    case StopKind::otherFile:
    case StopKind::otherResult:
    case StopKind::stackConflict: return false;
    case StopKind::imageInUse:
    case StopKind::journalNotOurs:
    case StopKind::journalMismatch:
    case StopKind::journalUnreadable:
    case StopKind::imageUnreadable:
    case StopKind::imageUnwritable:
    case StopKind::journalUnwritable:
    case StopKind::undoFileUnwritable:
    case StopKind::journalRemovalUnsynced: return true;
  }
  // Reached only by a value that matches none of the cases, which then counts as the system's
  // failure.
  return true;
}

const char* stopKindName(StopKind kind) {
  switch (kind) {
    case StopKind::imageInUse: return "image in use";
    case StopKind::journalNotOurs: return "journal not ours";
    case StopKind::journalMismatch: return "journal mismatch";
    case StopKind::journalUnreadable: return "unreadable journal";
    case StopKind::imageUnreadable: return "unreadable image";
    case StopKind::tableUnreadable: return "unreadable table";
    case StopKind::imageCutShort: return "cut short";
    case StopKind::missingArchive: return "missing archive";
    case StopKind::missingFile: return "missing file";
    case StopKind::otherFile: return "other file";
    case StopKind::otherResult: return "other result";
    case StopKind::stackConflict: return "conflicting patches";
    case StopKind::imageUnwritable: return "unwritable image";
    case StopKind::journalUnwritable: return "unwritable journal";
    case StopKind::undoFileUnwritable: return "unwritable undo file";
    case StopKind::journalRemovalUnsynced: return "journal removal unconfirmed";
  }
  return "?";
}

void showBanner() { printText(stdout, BANNER_TEXT, VT2_VERSION, VT2_WEB_ADDRESS_TEXT); }

// `pause` is called unconditionally, so the caller must pass a real function even when no wait is
// wanted.
void showPatchInfo(const PatchBuffer& patch, void (*pause)(std::uint32_t milliseconds)) {
  printText(stdout, "%s", INFO_HEADING);
  printText(stdout, AUTHOR_LINE, patchAuthor(patch));
  printText(stdout, REVISION_LINE, patchRevision(patch));
  std::fflush(stdout);  // shown before the pause, also when standard output is a pipe
  pause(INFO_PAUSE_MS);
  printText(stdout, "%s", CHANGELOG_HEADING);
  printPatchList(patch, patchChangelog(patch), CHANGELOG_LINE);
  printText(stdout, "%s", OTHER_INFO_HEADING);
  printText(stdout, OTHER_INFO_LINE, patchOtherInfo(patch));
}
