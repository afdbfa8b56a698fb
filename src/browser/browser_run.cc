// The browser's run: the patch shown as the console shows it, the items planned against the picked
// image, and the result handed to the page as a patched copy, a stretch at a time.
#include "browser/browser_run.h"

#include <emscripten.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "disc/disc_layout.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/staged_image.h"
#include "patch/patch_check.h"
#include "patch/patch_file.h"
#include "platform/platform.h"
#include "run/run_session.h"
#include "run/run_texts.h"

// The page's writer takes the bytes at once (it copies them out of the module's memory); 0 refuses.
EM_JS(int, vt2PageCopy, (std::uint64_t offset, const unsigned char* bytes, std::size_t count),
      { return Module.vt2Copy(BigInt.asUintN(64, offset), HEAPU8.subarray(bytes, bytes + count)) ? 1 : 0; });

namespace {

// One module serves one run, so its state lives as long as the module.
struct BrowserRun {
  RunSession session;
  std::string imagePath;  // the session's, kept here: the page's string lasts only for its call
  bool checking = false;
  bool copyFailed = false;
  RunVerdict verdict;
} run;

bool copyToPage(void*, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  if (vt2PageCopy(offset, bytes, count)) return true;
  run.copyFailed = true;
  return false;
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

// What the check found of an item: the state of its file, or why the item could not reach it.
const char* itemStateText(const ItemOutcome& o) {
  switch (o.road) {
    case ItemRoad::missingFile: return CHECK_MISSING_FILE;
    case ItemRoad::missingArchive: return CHECK_MISSING_ARCHIVE;
    case ItemRoad::unreadableTable: return CHECK_UNREADABLE_TABLE;
    case ItemRoad::inPlace:
    case ItemRoad::region:
    case ItemRoad::pool:
    case ItemRoad::link:
    case ItemRoad::overflow:
    case ItemRoad::alreadyApplied:
    case ItemRoad::otherFile:
    case ItemRoad::otherResult:
    case ItemRoad::cutShort:
    case ItemRoad::unreadableImage:
    case ItemRoad::unwritableImage: return identityText(o.identity);
  }
  return identityText(o.identity);
}

// The patches planned, in the run's order (of a stop, up to the patch that stopped; the order given
// when the run stopped before its order was worked out).
std::vector<const RunPatch*> plannedPatches() {
  std::vector<std::size_t> order = run.session.order;
  for (std::size_t k = 0; order.empty() && k < run.session.patches.size(); ++k) order.push_back(k);
  std::vector<const RunPatch*> planned;
  for (std::size_t k : order) {
    planned.push_back(&run.session.patches[k]);
    if (static_cast<int>(k) == run.session.stoppedPatch) break;
  }
  return planned;
}

void printItemStates() {
  const bool stack = run.session.patches.size() > 1;
  if (!stack) std::printf("\n");
  for (const RunPatch* patch : plannedPatches()) {
    if (stack) std::printf(CHECK_STACK_PATCH, patch->path.c_str());
    int itemCount = patchItemCount(patch->patch);
    for (const ItemOutcome& o : patch->plan.outcomes) {
      if (o.archiveId == 0)
        std::printf(CHECK_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId), itemStateText(o));
      else
        std::printf(CHECK_ARCHIVE_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId),
                    static_cast<unsigned>(o.archiveId), itemStateText(o));
    }
  }
}

void reportCheck() {
  printItemStates();
  const bool stack = run.session.patches.size() > 1;
  bool unchecked = false, previous = false;
  for (const RunPatch* patch : plannedPatches()) {
    unchecked = unchecked || patch->plan.outcomes.empty();
    for (const ItemOutcome& o : patch->plan.outcomes) {
      unchecked = unchecked || o.identity == IdentityState::unchecked;
      previous = previous || o.identity == IdentityState::previous;
    }
  }
  if (run.verdict.road == RunRoad::filesLeftOut) {
    std::printf(stack ? CHECK_STACK_OVERFLOW : CHECK_OVERFLOW, run.verdict.notWritten);
  } else if (run.verdict.road == RunRoad::alreadyApplied) {
    std::printf("%s", stack ? CHECK_STACK_ALREADY_APPLIED : CHECK_ALREADY_APPLIED);
  } else {
    // Of a stack, the patches that would change nothing are named, as the run's end names them.
    bool first = true;
    for (const RunPatch* patch : plannedPatches()) {
      if (!stack || !patchAlreadyApplied(*patch)) continue;
      if (first) std::printf("\n");
      first = false;
      std::printf(STACK_ALREADY_APPLIED, patch->path.c_str());
    }
    if (stack)
      std::printf("%s", unchecked  ? CHECK_STACK_APPLIES
                        : previous ? CHECK_STACK_EARLIER_REVISION
                                   : CHECK_STACK_MADE_FOR);
    else
      std::printf("%s", unchecked ? CHECK_APPLIES : previous ? CHECK_EARLIER_REVISION : CHECK_MADE_FOR);
  }
}

// A check's report when its plan stopped: what it found up to the stop. A stop before the first
// item (the root table, the pool) is told as the first item's.
void reportStoppedCheck() {
  printItemStates();
  const int item = run.verdict.stop.item < 0 ? 1 : run.verdict.stop.item + 1;
  const RunPatch* stopped = lastPlanned(run.session);
  if (run.session.patches.size() > 1 && stopped)
    std::printf(CHECK_STACK_STOPS, stopped->path.c_str(), item);
  else
    std::printf(CHECK_STOPS, item);
}

// Whether a plan stopped at the root table for what the file is, not for a failed read: a file too
// short for the table, or whose table runs past its end, is no disc image.
bool stoppedAtRootTable(const RunSession& session, const RunVerdict& verdict) {
  return verdict.phase == RunPhase::plan && verdict.stop.kind == StopKind::tableUnreadable && verdict.stop.item < 0 &&
         !session.image.readFaulted;
}

const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int vt2IsPatch(const char* path) {
  PatchBuffer patch;
  PatchLoad load = loadPatch(path, &patch);
  releasePatch(&patch);
  return load == PatchLoad::loaded ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vt2IsDiscImage(const char* path) {
  std::FILE* file = openFile(path, "rb");
  if (!file) return 0;
  StagedImage image;
  stageImage(&image, file, path);
  FileTable table;
  bindTable(&table, &image, DATA_BASE_SECTOR);
  bool reads = true;
  try {
    loadTable(&table, ROOT_TABLE_SECTOR);
  } catch (const RunStop&) {
    reads = false;
  }
  releaseTable(&table);
  releaseStagedImage(&image);
  std::fclose(file);
  return reads ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vt2ShowPatch(const char* patchPath, int index, int count) {
  if (index == 0) showBanner();
  if (count > 1) std::printf(STACK_PATCH_HEADING, index + 1, count, patchPath);
  PatchBuffer patch;
  const bool valid = loadCheckedPatch(patchPath, &patch, stdout) == PatchCheck::valid;
  if (valid) showPatchInfo(patch, sleepMilliseconds);  // the browser's: a page shows it at once
  releasePatch(&patch);
  return valid ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vt2AddPatch(const char* patchPath) {
  RunPatch& patch = run.session.patches.emplace_back();
  patch.path = patchPath;
  return loadCheckedPatch(patchPath, &patch.patch, stdout) == PatchCheck::valid ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int vt2PlanRun(const char* imagePath, int check) {
  RunSession& session = run.session;
  if (session.patches.empty()) return PLAN_NO_RUN;
  session.file = openFile(imagePath, "rb");
  if (!session.file) {
    std::printf(IMAGE_OPEN_FAILURE, imagePath);
    std::printf("\n");
    return PLAN_NO_RUN;
  }
  run.imagePath = imagePath;
  session.imagePath = run.imagePath.c_str();
  session.mode = RunMode::dryRun;  // the picked file is only read: the patched image is a new file
  run.checking = check != 0;
  session.planning.showProgress = !run.checking;
  session.beforePlan = [](const RunSession& s) { showStackOrder(s); };
  // Whether the copy would be the image itself: every file already holds what the patch leaves.
  bool planned = prepareRun(&session) && measureWhenAllApplied(&session);
  run.verdict = runVerdict(session);
  if (!planned && stoppedAtRootTable(session, run.verdict)) {
    std::printf(NOT_A_DISC_IMAGE, fileName(imagePath));
    std::fflush(nullptr);
    return PLAN_NO_IMAGE;
  }
  if (!planned) {
    std::printf("%s", run.verdict.stop.message.c_str());
    const bool conflict = run.verdict.stop.kind == StopKind::stackConflict;
    if (run.checking && run.verdict.phase == RunPhase::plan && !conflict) reportStoppedCheck();
    std::fflush(nullptr);
    return conflict ? PLAN_CONFLICT : PLAN_STOPPED;
  }
  if (run.checking) {
    reportCheck();
    return PLAN_CHECKED;
  }
  return run.verdict.road == RunRoad::alreadyApplied ? PLAN_NOTHING_TO_WRITE : PLAN_WRITE_COPY;
}

EMSCRIPTEN_KEEPALIVE int vt2PlannedCopy() { return run.verdict.road == RunRoad::alreadyApplied ? 0 : 1; }

EMSCRIPTEN_KEEPALIVE std::uint64_t vt2ImageSize() { return run.session.image.size; }

EMSCRIPTEN_KEEPALIVE std::uint32_t vt2CopyStretch() { return BROWSER_COPY_STRETCH; }

EMSCRIPTEN_KEEPALIVE int vt2CopyRange(std::uint64_t from, std::uint64_t to) {
  try {
    if (writePatchedRange(&run.session.image, from, to, CopyWriter{nullptr, copyToPage, BROWSER_COPY_STRETCH}))
      return COPY_DONE;
  } catch (const RunStop& stop) {
    std::printf("%s", stop.message.c_str());
    std::fflush(nullptr);
    return COPY_STOPPED;
  }
  if (!run.copyFailed) std::printf("%s", IMAGE_READ_FAILURE);
  return COPY_FAILED;
}

EMSCRIPTEN_KEEPALIVE void vt2EndRun() { showRunEnd(run.session, run.verdict); }

}  // extern "C"
