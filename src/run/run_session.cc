// The run's steps over one record, each catching its own stop, and its verdict.
#include "run/run_session.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

RunSession::~RunSession() {
  releaseStagedImage(&image);
  releaseStagedRecovery(&recovery);
  if (file) std::fclose(file);
  for (RunPatch& patch : patches) releasePatch(&patch.patch);
}

bool runStep(RunSession* run, RunPhase phase, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (RunStop& stop) {
    run->stopped = true;
    run->stoppedIn = phase;
    run->stop = std::move(stop);
    return false;
  }
}

bool claimRunImage(RunSession* run) {
  return runStep(run, RunPhase::claim, [run] {
    lockImageForRun(run->file, run->messages);
    run->claimed = true;
    run->journalPath = journalPathOf(run->file, run->imagePath);
  });
}

namespace {

// A cut-off run put back on the image; journalFound says whether one was.
void recoverOnImage(RunSession* run) {
  run->journalFound =
      undoJournalOf(run->file, run->imagePath, run->noteWrite) ? JournalFound::complete : JournalFound::none;
}

// A cut-off run is put back on the image, or its recovery staged beneath the run's image.
void meetJournal(RunSession* run) {
  if (run->mode == RunMode::onImage)
    recoverOnImage(run);
  else
    run->journalFound = stageRecovery(run->file, run->imagePath, run->journalPath, &run->recovery);
  stageImage(&run->image, run->file, run->imagePath);
  if (run->mode == RunMode::dryRun && run->journalFound == JournalFound::complete)
    run->image.beneath = &run->recovery.image;
}

}  // namespace

bool recoverRunImage(RunSession* run) {
  return runStep(run, RunPhase::claim, [run] { recoverOnImage(run); });
}

namespace {

// The patches' order; two that conflict stop the run before anything is planned.
void orderPatches(RunSession* run) {
  std::vector<const PatchBuffer*> buffers;
  for (const RunPatch& patch : run->patches) buffers.push_back(&patch.patch);
  StackConflict conflict;
  if (orderStack(buffers, &run->order, &conflict)) return;
  const char* first = run->patches[conflict.first].path.c_str();
  const char* second = run->patches[conflict.second].path.c_str();
  if (conflict.archiveId == 0)
    stopRun(StopKind::stackConflict, STACK_CONFLICT, first, second, static_cast<unsigned>(conflict.fileId), second,
            first);
  stopRun(StopKind::stackConflict, STACK_ARCHIVE_CONFLICT, first, second, static_cast<unsigned>(conflict.fileId),
          static_cast<unsigned>(conflict.archiveId), second, first);
}

// Each patch planned in the run's order as its own run would plan it, on the image the ones before
// it leave; a file that already holds what a later one leaves was patched by the whole stack.
void planPatches(RunSession* run) {
  for (std::size_t k = 0; k < run->order.size(); ++k) {
    RunPatch& patch = run->patches[run->order[k]];
    RunPlan& plan = patch.plan;
    plan.showProgress = run->planning.showProgress;
    plan.useIdentity = run->planning.useIdentity;
    plan.recordDigests = run->planning.recordDigests;
    plan.laterResults.clear();
    for (std::size_t later = k + 1; later < run->order.size(); ++later) {
      std::vector<LaterResult> results = patchResults(run->patches[run->order[later]].patch);
      plan.laterResults.insert(plan.laterResults.end(), results.begin(), results.end());
    }
    run->stoppedPatch = static_cast<int>(run->order[k]);
    planItems(patch.patch, &run->image, &plan);
  }
  run->stoppedPatch = -1;
}

}  // namespace

bool prepareRun(RunSession* run) {
  if (!run->claimed && !claimRunImage(run)) return false;
  if (run->refuseOnceClaimed && run->refuseOnceClaimed(*run)) {
    run->refused = true;
    return false;
  }
  if (!runStep(run, RunPhase::claim, [run] { meetJournal(run); })) return false;
  if (!runStep(run, RunPhase::plan, [run] { orderPatches(run); })) return false;
  if (run->beforePlan) run->beforePlan(*run);
  run->image.messages = run->messages;
  return runStep(run, RunPhase::plan, [run] { planPatches(run); });
}

const RunPatch* lastPlanned(const RunSession& run) {
  if (run.patches.empty()) return nullptr;
  if (run.stoppedPatch >= 0) return &run.patches[static_cast<std::size_t>(run.stoppedPatch)];
  return &run.patches[run.order.empty() ? 0 : run.order.back()];
}

bool patchAlreadyApplied(const RunPatch& patch) {
  std::int32_t items = patchItemCount(patch.patch);
  return items > 0 && patch.plan.alreadyApplied == items;
}

// Clearing the flag makes a second call do nothing.
void endRunClaim(RunSession* run) {
  if (run->claimed) unlockImageAfterRun(run->file);
  run->claimed = false;
}

namespace {

// The files every patch of the run changed.
std::vector<ImageExtent> changedFilesOf(const RunSession& run) {
  std::vector<ImageExtent> files;
  for (const RunPatch& patch : run.patches) {
    std::vector<ImageExtent> changed = changedFiles(patch.plan);
    files.insert(files.end(), changed.begin(), changed.end());
  }
  return files;
}

}  // namespace

bool commitRun(RunSession* run, const CommitOptions& options) {
  return runStep(run, RunPhase::commit, [&] {
    // The journal knows each file the plan changed, so that it puts none of them back torn.
    CommitOptions withFiles = options;
    withFiles.files = changedFilesOf(*run);
    run->measure = commitStagedImage(&run->image, withFiles);
    run->measured = true;
  });
}

bool measureRun(RunSession* run) {
  return runStep(run, RunPhase::commit, [run] {
    measureCommit(&run->image, &run->measure, changedFilesOf(*run));
    run->measured = true;
  });
}

bool measureWhenAllApplied(RunSession* run) {
  RunVerdict counts = runVerdict(*run);
  if (counts.alreadyApplied > 0 && counts.notWritten == 0) return measureRun(run);
  return true;
}

namespace {

// A trial's failure, recorded as the commit's own stop would be.
bool failTrial(RunSession* run, RunStop stop) {
  run->stopped = true;
  run->stoppedIn = RunPhase::trial;
  run->stop = std::move(stop);
  return false;
}

}  // namespace

bool tryImageWritable(RunSession* run) {
  // Opened for writing as a commit opens it, and closed again without a write.
  std::FILE* writable = openFile(run->imagePath, "r+b");
  if (!writable) {
    int error = errno;
    RunStop stop = madeRunStop(StopKind::imageUnwritable, IMAGE_OPEN_FOR_WRITING_FAILURE, std::strerror(error));
    stop.error = error;
    return failTrial(run, std::move(stop));
  }
  std::fclose(writable);
  return true;
}

bool tryJournalWritable(RunSession* run) {
  if (!run->measured && !measureRun(run)) return false;
  // A journal found is put back first and frees its name; otherwise the name must be free to make.
  if (run->measure.ranges == 0 || run->journalFound != JournalFound::none) return true;
  if (journalCanBeWritten(run->journalPath, run->measure.journalBytes)) return true;
  return failTrial(run, madeRunStop(StopKind::journalUnwritable, JOURNAL_WRITE_FAILURE, run->journalPath.c_str()));
}

RunVerdict runVerdict(const RunSession& run) {
  RunVerdict verdict;
  for (const RunPatch& patch : run.patches) {
    verdict.notWritten += patch.plan.notWritten;
    verdict.alreadyApplied += patch.plan.alreadyApplied;
  }
  verdict.measure = run.measure;
  verdict.measured = run.measured;
  if (run.stopped) {
    verdict.road = RunRoad::stopped;
    verdict.phase = run.stoppedIn;
    verdict.stop = run.stop;
    return verdict;
  }
  bool changesSomething = !run.measured || run.measure.ranges > 0;
  verdict.road = runRoad(verdict.notWritten, verdict.alreadyApplied, changesSomething);
  return verdict;
}
