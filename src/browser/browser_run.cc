// The browser's run: the patch shown as the console shows it, the items planned against the picked
// image, and the result handed to the page as a patched copy, a stretch at a time.
#include "browser/browser_run.h"

#include <emscripten.h>

#include <cstdio>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "halt/halt.h"
#include "image/staged_image.h"
#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "platform/platform.h"
#include "run/run_texts.h"

// The page's writer takes the bytes at once (it copies them out of the module's memory); 0 refuses.
EM_JS(int, vt2PageCopy, (std::uint64_t offset, const unsigned char* bytes, std::size_t count), {
  return Module.vt2Copy(BigInt.asUintN(64, offset), HEAPU8.subarray(bytes, bytes + count)) ? 1 : 0;
});

namespace {

// One module serves one run, so its state lives as long as the module.
struct BrowserRun {
  PatchBuffer patch;
  std::FILE* image = nullptr;
  StagedImage staged;
  RunPlan plan;
  bool checking = false;
  bool copyFailed = false;
  AppliedRun applied;
} run;

bool copyToPage(void*, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (vt2PageCopy(offset, bytes, count)) return true;
  run.copyFailed = true;
  return false;
}

// Whether the commit would write nothing at all: every file already holds what the patch leaves.
bool nothingToWrite() {
  if (run.plan.alreadyApplied == 0 || run.plan.notWritten > 0) return false;
  CommitMeasure measure;
  measureCommit(&run.staged, &measure);
  return runRoad(run.plan.notWritten, run.plan.alreadyApplied, measure.ranges > 0) == RunRoad::alreadyApplied;
}

const char* identityText(IdentityState state) {
  switch (state) {
    case IdentityState::matches: return CHECK_MATCHES;
    case IdentityState::applied: return CHECK_APPLIED;
    case IdentityState::previous: return CHECK_PREVIOUS;
    case IdentityState::differs: return CHECK_DIFFERS;
    case IdentityState::unchecked: return CHECK_UNCHECKED;
  }
  return CHECK_UNCHECKED;
}

void printItemStates() {
  std::printf("\n");
  int itemCount = patchItemCount(run.patch);
  for (const ItemOutcome& o : run.plan.outcomes) {
    if (o.archiveId == 0)
      std::printf(CHECK_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId), identityText(o.identity));
    else
      std::printf(CHECK_ARCHIVE_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId),
                  static_cast<unsigned>(o.archiveId), identityText(o.identity));
  }
}

void reportCheck() {
  printItemStates();
  bool unchecked = run.plan.outcomes.empty(), previous = false;
  for (const ItemOutcome& o : run.plan.outcomes) {
    unchecked = unchecked || o.identity == IdentityState::unchecked;
    previous = previous || o.identity == IdentityState::previous;
  }
  if (run.plan.notWritten > 0)
    std::printf(CHECK_OVERFLOW, run.plan.notWritten);
  else if (nothingToWrite())
    std::printf("%s", CHECK_ALREADY_APPLIED);
  else
    std::printf("%s", unchecked ? CHECK_APPLIES : previous ? CHECK_EARLIER_REVISION : CHECK_MADE_FOR);
}

// A check's report when its plan stopped: what it found up to the stop.
void reportStoppedCheck() {
  printItemStates();
  std::printf(CHECK_STOPS, run.plan.outcomes.empty() ? 0 : run.plan.outcomes.back().index + 1);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int vt2ShowPatch(const char* patchPath) {
  showBanner();
  if (loadCheckedPatch(patchPath, &run.patch, stdout) != PatchCheck::valid) return 0;
  showPatchInfo(run.patch, sleepMilliseconds);  // the browser's: a page shows it at once
  return 1;
}

EMSCRIPTEN_KEEPALIVE int vt2PlanRun(const char* patchPath, const char* imagePath, int check) {
  if (loadCheckedPatch(patchPath, &run.patch, stdout) != PatchCheck::valid) return PLAN_NO_RUN;
  run.image = openFile(imagePath, "rb");
  if (!run.image) {
    std::printf(IMAGE_OPEN_FAILURE, imagePath);
    std::printf("\n");
    return PLAN_NO_RUN;
  }
  stageImage(&run.staged, run.image, imagePath);
  run.checking = check != 0;
  run.plan.showProgress = !run.checking;
  try {
    planItems(run.patch, &run.staged, &run.plan);
  } catch (const RunStop&) {
    if (run.checking) reportStoppedCheck();
    std::fflush(nullptr);
    return PLAN_STOPPED;
  }
  if (run.checking) {
    reportCheck();
    return PLAN_CHECKED;
  }
  run.applied = {run.plan.notWritten, run.plan.alreadyApplied, nothingToWrite()};
  return run.applied.changedNothing ? PLAN_NOTHING_TO_WRITE : PLAN_WRITE_COPY;
}

EMSCRIPTEN_KEEPALIVE std::uint64_t vt2ImageSize() { return run.staged.size; }

EMSCRIPTEN_KEEPALIVE std::uint32_t vt2CopyStretch() { return BROWSER_COPY_STRETCH; }

EMSCRIPTEN_KEEPALIVE int vt2CopyRange(std::uint64_t from, std::uint64_t to) {
  try {
    if (writePatchedRange(&run.staged, from, to, CopyWriter{nullptr, copyToPage, BROWSER_COPY_STRETCH}))
      return COPY_DONE;
  } catch (const RunStop&) {
    std::fflush(nullptr);
    return COPY_STOPPED;
  }
  if (!run.copyFailed) std::printf("%s", IMAGE_READ_FAILURE);
  return COPY_FAILED;
}

EMSCRIPTEN_KEEPALIVE void vt2EndRun() { showRunEnd(run.patch, run.applied); }

}  // extern "C"
