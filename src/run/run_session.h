// One run's sequence, the same for the patcher's dialogue, vt2tool's check and apply and the browser's
// page: the image claimed, a cut-off run recovered (or its recovery staged), the image staged, the
// items planned, then committed, measured or copied; and the verdict, worked out once. Each front end
// does only its own input and output around these steps. A stop comes out of any step as RunStop.
#pragma once
#include <cstdio>
#include <string>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "run/run_texts.h"

// What a run holds, released however it ends. The front end loads the patch and opens the image
// (`file`, from `imagePath`) as it takes them from its user.
struct RunSession {
  PatchBuffer patch;
  std::FILE* file = nullptr;
  const char* imagePath = "";
  std::string journalPath;  // the image's undo journal, once the image is claimed
  StagedRecovery recovery;  // a dry run's staged recovery of a cut-off run
  StagedImage image;
  RunPlan plan;
  CommitMeasure measure;  // what the commit wrote, or would write
  bool measured = false;  // false: the plan's counts alone tell the verdict
  bool claimed = false;   // the image is locked for this run
  RunSession() = default;
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;
  ~RunSession();
};

// One run at a time on the image, and the name of its journal, before anything looks for one.
void claimRunImage(RunSession* run);
// The claim given up once the run has ended, however it ended: the image stays open but unlocked,
// so that another run (a second patcher window) may take it. Nothing when it was never claimed.
void endRunClaim(RunSession* run);
// A run cut off on the image is put back first, silently; true when a journal was put back.
bool recoverRun(RunSession* run, CommitWriteHook noteWrite = nullptr);
// The image as the recovery of a cut-off run will leave it, staged in memory beneath the run's image:
// nothing is written and the journal stays. What else is at the journal's name stops the run.
JournalFound stageRecoveredRun(RunSession* run);
// The image staged as it is on the disc.
void stageRun(RunSession* run);
void planRun(RunSession* run);
// The run written to the image through its journal.
void commitRun(RunSession* run, const CommitOptions& options);
// What the commit would write, writing nothing.
void measureRun(RunSession* run);
// Measures only when the plan's counts leave open that nothing is to be written (every file planned
// already holds what the patch leaves there), so that other runs are not scanned twice.
void measureWhenAllApplied(RunSession* run);
// The verdict of a run whose plan ended (one that stopped has the road `stopped`, and no other).
RunVerdict runVerdict(const RunSession& run);
