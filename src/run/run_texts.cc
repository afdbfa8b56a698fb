// The pieces of a run that the console and the page both show, and the road by which it ended.
#include "run/run_texts.h"

#include <cstdio>

#include "build_config.h"

namespace {

void printList(const PatchBuffer& patch, StringList list, const char* lineFormat) {
  for (std::int32_t k = 0; k < list.textCount; ++k) std::printf(lineFormat, listText(patch, list, k));
}

}  // namespace

RunRoad runRoad(std::int32_t notWritten, std::int32_t alreadyApplied, bool changesSomething) {
  if (notWritten > 0) return RunRoad::filesLeftOut;
  if (alreadyApplied > 0 && !changesSomething) return RunRoad::alreadyApplied;
  return RunRoad::applied;
}

void showBanner() { std::printf(BANNER_TEXT, VT2_VERSION, VT2_WEB_ADDRESS_TEXT); }

void showPatchInfo(const PatchBuffer& patch, void (*pause)(std::uint32_t milliseconds)) {
  std::printf("%s", INFO_HEADING);
  std::printf(AUTHOR_LINE, patchAuthor(patch));
  std::printf(REVISION_LINE, patchRevision(patch));
  std::fflush(stdout);  // shown before the pause, also when standard output is a pipe
  pause(INFO_PAUSE_MS);
  std::printf("%s", CHANGELOG_HEADING);
  printList(patch, patchChangelog(patch), CHANGELOG_LINE);
  std::printf("%s", OTHER_INFO_HEADING);
  std::printf(OTHER_INFO_LINE, patchOtherInfo(patch));
}

void showRunEnd(const PatchBuffer& patch, const RunVerdict& verdict) {
  if (verdict.road == RunRoad::filesLeftOut)
    std::printf(PARTIAL_SUCCESS_LINE, verdict.notWritten);
  else if (verdict.road == RunRoad::alreadyApplied)
    std::printf("%s", ALREADY_APPLIED_LINE);
  else
    std::printf("%s", SUCCESS_LINE);
  std::printf("%s", CREDITS_HEADING);
  printList(patch, patchCredits(patch), CREDITS_LINE);
}
