// The run's steps over one record, and its verdict.
#include "run/run_session.h"

// The stream closes only after both staged parts, which were staged over it, are released.
RunSession::~RunSession() {
  releaseStagedImage(&image);
  releaseStagedRecovery(&recovery);
  if (file) std::fclose(file);
  releasePatch(&patch);
}

// Sets the journalPath that stageRecoveredRun passes on, so it comes first.
void claimRunImage(RunSession* run) {
  lockImageForRun(run->file);
  run->claimed = true;
  run->journalPath = journalPathOf(run->file, run->imagePath);
}

// Clearing the flag makes a second call do nothing.
void endRunClaim(RunSession* run) {
  if (run->claimed) unlockImageAfterRun(run->file);
  run->claimed = false;
}

bool recoverRun(RunSession* run, CommitWriteHook noteWrite) {
  return undoJournalOf(run->file, run->imagePath, noteWrite);
}

JournalFound stageRecoveredRun(RunSession* run) {
  JournalFound found = stageRecovery(run->file, run->imagePath, run->journalPath, &run->recovery);
  stageRun(run);
  // This points into the run itself, so a run staged this way must stay at its address.
  if (found == JournalFound::complete) run->image.beneath = &run->recovery.image;
  return found;
}

void stageRun(RunSession* run) { stageImage(&run->image, run->file, run->imagePath); }

void planRun(RunSession* run) { planItems(run->patch, &run->image, &run->plan); }

void commitRun(RunSession* run, const CommitOptions& options) {
  run->measure = commitStagedImage(&run->image, options);
  run->measured = true;
}

void measureRun(RunSession* run) {
  measureCommit(&run->image, &run->measure);
  run->measured = true;
}

void measureWhenAllApplied(RunSession* run) {
  // With 3 items already applied and 0 not written it measures; with 1 not written, it leaves the
  // run as it was.
  if (run->plan.alreadyApplied > 0 && run->plan.notWritten == 0) measureRun(run);
}

RunVerdict runVerdict(const RunSession& run) {
  const RunPlan& plan = run.plan;
  // An unmeasured run counts as changing something; only a measurement of 0 ranges says otherwise.
  bool changesSomething = !run.measured || run.measure.ranges > 0;
  return {runRoad(plan.notWritten, plan.alreadyApplied, changesSomething), plan.notWritten, plan.alreadyApplied,
          run.measure};
}
