// The pieces of a run that the console and the page both show, and the road by which it ended.
#include "run/run_texts.h"

#include <cstdio>

#include "build_config.h"
#include "platform/platform.h"

namespace {

void printList(const PatchBuffer& patch, StringList list, const char* lineFormat) {
  for (std::int32_t k = 0; k < list.textCount; ++k) printText(stdout, lineFormat, listText(patch, list, k));
}

}  // namespace

RunRoad runRoad(std::int32_t notWritten, std::int32_t alreadyApplied, bool changesSomething) {
  if (notWritten > 0) return RunRoad::filesLeftOut;
  if (alreadyApplied > 0 && !changesSomething) return RunRoad::alreadyApplied;
  return RunRoad::applied;
}

void showBanner() { printText(stdout, BANNER_TEXT, VT2_VERSION, VT2_WEB_ADDRESS_TEXT); }

void showPatchInfo(const PatchBuffer& patch, void (*pause)(std::uint32_t milliseconds)) {
  printText(stdout, "%s", INFO_HEADING);
  printText(stdout, AUTHOR_LINE, patchAuthor(patch));
  printText(stdout, REVISION_LINE, patchRevision(patch));
  std::fflush(stdout);  // shown before the pause, also when standard output is a pipe
  pause(INFO_PAUSE_MS);
  printText(stdout, "%s", CHANGELOG_HEADING);
  printList(patch, patchChangelog(patch), CHANGELOG_LINE);
  printText(stdout, "%s", OTHER_INFO_HEADING);
  printText(stdout, OTHER_INFO_LINE, patchOtherInfo(patch));
}

void showRunEnd(const PatchBuffer& patch, const RunVerdict& verdict) {
  if (verdict.road == RunRoad::filesLeftOut)
    printText(stdout, PARTIAL_SUCCESS_LINE, verdict.notWritten);
  else if (verdict.road == RunRoad::alreadyApplied)
    printText(stdout, "%s", ALREADY_APPLIED_LINE);
  else
    printText(stdout, "%s", SUCCESS_LINE);
  printText(stdout, "%s", CREDITS_HEADING);
  printList(patch, patchCredits(patch), CREDITS_LINE);
}
