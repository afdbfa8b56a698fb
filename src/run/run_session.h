// One run's sequence, the same for the patcher's dialogue, vt2tool's check, apply and make, and the
// browser's page: the image claimed, a cut-off run recovered (or its recovery staged), the image
// staged, the items planned (prepareRun), then committed, measured or copied; and the verdict, worked
// out once (runVerdict). Each step catches a stop itself and records it in the session, so every
// front end reads why a run stopped from one value instead of working it out; each does only its own
// input and output around these steps.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "halt/halt.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "run/run_stack.h"
#include "run/run_texts.h"

// How a run meets the journal of a run that was cut off: on the image it is put back on the disc
// first; a dry run stages that recovery in memory beneath the run's image and writes nothing.
enum class RunMode { onImage, dryRun };

// One patch of a run and its plan. A run of several patches (a stack) plans each as its own run
// would, one after the other on the one staged image, and commits them at once.
struct RunPatch {
  PatchBuffer patch;
  std::string path;  // as the user gave it, for the messages
  RunPlan plan;
};

// How every patch of the run is planned.
struct PlanSettings {
  bool showProgress = true;    // the "Patching i/N" text of each item
  bool useIdentity = true;     // false: every item is applied as if it had no identity
  bool recordDigests = false;  // each outcome gets its file's digests around the item
};

// What a run holds, released however it ends. The front end loads the patches and opens the image
// (`file`, from `imagePath`) as it takes them from its user, and sets what the run is to do.
struct RunSession {
  std::vector<RunPatch> patches;   // in the order given: one for a run of one patch
  std::vector<std::size_t> order;  // the order they are planned and written in, once worked out
  PlanSettings planning;
  std::FILE* file = nullptr;
  const char* imagePath = "";
  RunMode mode = RunMode::onImage;
  std::FILE* messages = stdout;         // the run's warnings, overflows and progress (vt2tool: standard error)
  CommitWriteHook noteWrite = nullptr;  // the recovery's writes (a test's crash seam)
  // Once the image is claimed and before anything looks for its journal: a front end's refusal of
  // what the run would write (a name that is taken). True refuses; it printed why.
  std::function<bool(const RunSession&)> refuseOnceClaimed;
  // Once the journal was met and before the plan prints anything: the front end's word on what was
  // found (a cut-off run put back: journalFound), or a report's first line.
  std::function<void(const RunSession&)> beforePlan;

  std::string journalPath;                         // the image's undo journal, once the image is claimed
  JournalFound journalFound = JournalFound::none;  // what was at its name: put back, or staged for a dry run
  bool refused = false;                            // refuseOnceClaimed refused: the run did not go on, and did not stop
  StagedRecovery recovery;                         // a dry run's staged recovery of a cut-off run
  StagedImage image;
  CommitMeasure measure;  // what the commit wrote, or would write
  bool measured = false;  // false: the plan's counts alone tell the verdict
  bool claimed = false;   // the image is locked for this run
  bool stopped = false;
  RunPhase stoppedIn = RunPhase::claim;
  RunStop stop;           // when stopped: why, with its message, and the item of a stop in the plan
  int stoppedPatch = -1;  // the patch whose plan stopped (an index in `patches`), or -1
  RunSession() = default;
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;
  ~RunSession();
};

// The run up to its plan: the image claimed (one run at a time on it, and the name of its journal),
// the front end's refusal, a cut-off run put back (onImage) or its recovery staged (dryRun), the image
// staged, the patches' order worked out (a stack: two that change one file where neither was made
// for the other stop the run, STACK_CONFLICT) and the items of each patch planned in that order. False
// when it stopped (`stopped`, `stop`) or was refused (`refused`).
bool prepareRun(RunSession* run);
// The patch planned last (the only one of a run of one patch), or the one whose plan stopped; null
// for a run without a patch (an undo).
const RunPatch* lastPlanned(const RunSession& run);
// Whether every item of the patch found its file holding what the patch (or the stack) leaves there,
// so that it wrote nothing: a patch already applied.
bool patchAlreadyApplied(const RunPatch& patch);
// The steps of prepareRun that an undo takes alone: the image claimed, and a cut-off run put back on
// it (journalFound says whether one was). False when they stopped.
bool claimRunImage(RunSession* run);
bool recoverRunImage(RunSession* run);
// The claim given up once the run has ended, however it ended: the image stays open but unlocked,
// so that another run (a second patcher window) may take it. Nothing when it was never claimed.
void endRunClaim(RunSession* run);
// The run written to the image through its journal, which records the files the plan changed
// (`options.files` is taken from the plan). False when it stopped.
bool commitRun(RunSession* run, const CommitOptions& options);
// What the commit would write, writing nothing. False when it stopped.
bool measureRun(RunSession* run);
// Measures only when the plan's counts leave open that nothing is to be written (every file planned
// already holds what the patch leaves there), so that other runs are not scanned twice.
bool measureWhenAllApplied(RunSession* run);
// A dry run's trials of what a commit on the image would need, writing nothing: that the image opens
// for writing; and, measured first, that when something is to be written its journal can be created
// beside it with room for its size. What would fail is recorded as the commit's stop would be (phase
// trial), with the message it would print. False when it would fail.
bool tryImageWritable(RunSession* run);
bool tryJournalWritable(RunSession* run);
// Runs `step` as a step of the run: a stop in it is recorded in the session (phase `phase`). False
// when it stopped.
bool runStep(RunSession* run, RunPhase phase, const std::function<void()>& step);
// The verdict of a run, stopped or not: the one judge that every front end shows.
RunVerdict runVerdict(const RunSession& run);
// What the front ends show of a whole run (session_texts.cc). For a run of several patches, the order
// it applies them in; nothing for one patch.
void showStackOrder(const RunSession& run);
// The patches of a stack that were applied already, the line that tells how the run ended (success,
// files left out, already applied), then the credits of each patch, in the run's order.
void showRunEnd(const RunSession& run, const RunVerdict& verdict);
// A stopped run's message in words that name where it came: the root table and an
// archive's table by their names, a missing file with its table and item; the stop's own message for
// the rest. vt2tool and the page's patch maker say stops so; the patcher keeps its own texts.
std::string namedStopText(const RunSession& run);
