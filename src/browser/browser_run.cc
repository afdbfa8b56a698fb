// The browser's run: the patch shown as the console shows it, the items planned against the picked
// image, and the result handed to the page as a patched copy, a stretch at a time.
#include "browser/browser_run.h"

#include <emscripten.h>

#include <cstdio>
#include <cstring>
#include <string>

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

void printItemStates() {
  std::printf("\n");
  int itemCount = patchItemCount(run.session.patches[0].patch);
  for (const ItemOutcome& o : run.session.patches[0].plan.outcomes) {
    if (o.archiveId == 0)
      std::printf(CHECK_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId), itemStateText(o));
    else
      std::printf(CHECK_ARCHIVE_ITEM_LINE, o.index + 1, itemCount, static_cast<unsigned>(o.fileId),
                  static_cast<unsigned>(o.archiveId), itemStateText(o));
  }
}

void reportCheck() {
  printItemStates();
  const RunPlan& plan = run.session.patches[0].plan;
  bool unchecked = plan.outcomes.empty(), previous = false;
  for (const ItemOutcome& o : plan.outcomes) {
    unchecked = unchecked || o.identity == IdentityState::unchecked;
    previous = previous || o.identity == IdentityState::previous;
  }
  if (run.verdict.road == RunRoad::filesLeftOut)
    std::printf(CHECK_OVERFLOW, run.verdict.notWritten);
  else if (run.verdict.road == RunRoad::alreadyApplied)
    std::printf("%s", CHECK_ALREADY_APPLIED);
  else
    std::printf("%s", unchecked ? CHECK_APPLIES : previous ? CHECK_EARLIER_REVISION : CHECK_MADE_FOR);
}

// A check's report when its plan stopped: what it found up to the stop. A stop before the first
// item (the root table, the pool) is told as the first item's.
void reportStoppedCheck() {
  printItemStates();
  std::printf(CHECK_STOPS, run.verdict.stop.item < 0 ? 1 : run.verdict.stop.item + 1);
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

EMSCRIPTEN_KEEPALIVE int vt2ShowPatch(const char* patchPath) {
  showBanner();
  run.session.patches.resize(1);
  if (loadCheckedPatch(patchPath, &run.session.patches[0].patch, stdout) != PatchCheck::valid) return 0;
  showPatchInfo(run.session.patches[0].patch, sleepMilliseconds);  // the browser's: a page shows it at once
  return 1;
}

EMSCRIPTEN_KEEPALIVE int vt2PlanRun(const char* patchPath, const char* imagePath, int check) {
  RunSession& session = run.session;
  session.patches.resize(1);
  session.patches[0].path = patchPath;
  if (loadCheckedPatch(patchPath, &session.patches[0].patch, stdout) != PatchCheck::valid) return PLAN_NO_RUN;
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
    if (run.checking && run.verdict.phase == RunPhase::plan) reportStoppedCheck();
    std::fflush(nullptr);
    return PLAN_STOPPED;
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
