// The run's steps over one record, each catching its own stop, and its verdict.
#include "run/run_session.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

RunSession::~RunSession() {
  releaseStagedImage(&image);
  releaseStagedRecovery(&recovery);
  if (file) std::fclose(file);
  releasePatch(&patch);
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

void recoverOnImage(RunSession* run) {
  run->journalFound =
      undoJournalOf(run->file, run->imagePath, run->noteWrite) ? JournalFound::complete : JournalFound::none;
}

bool recoverRunImage(RunSession* run) {
  return runStep(run, RunPhase::claim, [run] { recoverOnImage(run); });
}

namespace {

// A cut-off run is put back on the image, or its recovery staged beneath the run's image.
void meetJournal(RunSession* run) {
  if (run->mode == RunMode::onImage) {
    recoverOnImage(run);
    stageImage(&run->image, run->file, run->imagePath);
    return;
  }
  run->journalFound = stageRecovery(run->file, run->imagePath, run->journalPath, &run->recovery);
  stageImage(&run->image, run->file, run->imagePath);
  if (run->journalFound == JournalFound::complete) run->image.beneath = &run->recovery.image;
}

}  // namespace

bool prepareRun(RunSession* run) {
  if (!run->claimed && !claimRunImage(run)) return false;
  if (run->refuseOnceClaimed && run->refuseOnceClaimed(*run)) {
    run->refused = true;
    return false;
  }
  if (!runStep(run, RunPhase::claim, [run] { meetJournal(run); })) return false;
  if (run->beforePlan) run->beforePlan(*run);
  run->image.messages = run->messages;
  return runStep(run, RunPhase::plan, [run] { planItems(run->patch, &run->image, &run->plan); });
}

void endRunClaim(RunSession* run) {
  if (run->claimed) unlockImageAfterRun(run->file);
  run->claimed = false;
}

bool commitRun(RunSession* run, const CommitOptions& options) {
  return runStep(run, RunPhase::commit, [&] {
    // The journal knows each file the plan changed, so that it puts none of them back torn.
    CommitOptions withFiles = options;
    withFiles.files = changedFiles(run->plan);
    run->measure = commitStagedImage(&run->image, withFiles);
    run->measured = true;
  });
}

bool measureRun(RunSession* run) {
  return runStep(run, RunPhase::commit, [run] {
    measureCommit(&run->image, &run->measure, changedFiles(run->plan));
    run->measured = true;
  });
}

bool measureWhenAllApplied(RunSession* run) {
  if (run->plan.alreadyApplied > 0 && run->plan.notWritten == 0) return measureRun(run);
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
  const RunPlan& plan = run.plan;
  RunVerdict verdict;
  verdict.notWritten = plan.notWritten;
  verdict.alreadyApplied = plan.alreadyApplied;
  verdict.measure = run.measure;
  verdict.measured = run.measured;
  if (run.stopped) {
    verdict.road = RunRoad::stopped;
    verdict.phase = run.stoppedIn;
    verdict.stop = run.stop;
    return verdict;
  }
  bool changesSomething = !run.measured || run.measure.ranges > 0;
  verdict.road = runRoad(plan.notWritten, plan.alreadyApplied, changesSomething);
  return verdict;
}
