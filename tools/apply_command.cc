// `apply`: the patcher's run without the dialogue, on the image through its undo journal or into a
// patched copy beside it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "output_file.h"
#include "platform/platform.h"
#include "run_command.h"
#include "tool.h"
#include "write_hook.h"

namespace {

// The updating line of a commit on a terminal, and whether it waits for its end: a message that
// comes while it does starts a line of its own.
struct CommitLine {
  bool open = false;
};

void showCommitProgress(void* context, std::uint64_t written, std::uint64_t total) {
  auto* line = static_cast<CommitLine*>(context);
  printText(stderr, "\rWriting %3llu%%  %llu of %llu bytes", static_cast<unsigned long long>(written * 100 / total),
            static_cast<unsigned long long>(written), static_cast<unsigned long long>(total));
  line->open = written != total;
  if (!line->open) printText(stderr, "\n");
  std::fflush(stderr);
}

// Carried as the untyped context of both fillCopy and writeCopyPiece. `file` stays null until
// fillCopy receives the open output.
struct CopyTarget {
  StagedImage* image;
  std::FILE* file;
};

// Writes the copy's pieces at their offsets, leaving out stretches of zeros (they read as zeros once
// the file has its size, and take no room where the file system has holes).
bool writeCopyPiece(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  auto* target = static_cast<CopyTarget*>(context);
  // Once the first byte is zero, comparing the piece with itself shifted by one proves that each
  // byte equals its neighbour: 0 0 5 compares 0 0 with 0 5 and fails. The count test comes first,
  // so an empty piece is never read.
  bool zeros = count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
  return zeros || writeFileAt(target->file, offset, bytes, count);
}

// Hands out the image's full size as well as writing the pieces, because zeros left out at the end
// would otherwise leave the file short.
bool fillCopy(void* context, std::FILE* file, std::uint64_t* size) {
  auto* target = static_cast<CopyTarget*>(context);
  target->file = file;
  *size = target->image->size;
  return writePatchedCopy(target->image, CopyWriter{target, writeCopyPiece});
}

// The patches of a stack that the run found applied already (when not all of them were).
void showAlreadyApplied(const RunSession& run, const RunVerdict& verdict, const std::string& imagePath) {
  if (run.patches.size() < 2 || verdict.road == RunRoad::alreadyApplied) return;
  for (std::size_t k : run.order)
    if (patchAlreadyApplied(run.patches[k]))
      printText(stdout, "%s is applied to %s already\n", run.patches[k].path.c_str(), imagePath.c_str());
}

// What became of the copy (none was begun when the patch is already applied), and the run's status.
int reportCopy(const ApplyOptions& options, const RunVerdict& verdict, NewFile written, const std::string& error) {
  const char* imagePath = options.imagePath.c_str();
  const std::string& output = options.outputPath;
  if (verdict.road == RunRoad::alreadyApplied) {
    printText(stdout, "%s is already applied to %s: no copy written to %s; %s is unchanged\n",
              options.patchPath.c_str(), imagePath, output.c_str(), imagePath);
    return TOOL_OK;
  }
  if (written == NewFile::notWritten) {
    printText(stderr, "%s. No image written; %s is unchanged\n", error.c_str(), imagePath);
    return TOOL_IO_FAILURE;
  }
  if (written == NewFile::nameUnsynced) {
    printText(stderr,
              "%s. The copy %s is whole, but the system may lose its name if it stops before it writes the "
              "folder; %s is unchanged\n",
              error.c_str(), output.c_str(), imagePath);
    return TOOL_IO_FAILURE;
  }
  if (verdict.road == RunRoad::filesLeftOut) {
    printText(stdout, "Wrote %s, without %d file(s) of %s that fit nowhere; %s is unchanged\n", output.c_str(),
              static_cast<int>(verdict.notWritten), options.patchPath.c_str(), imagePath);
    printText(stderr, "%d file(s) of %s were not written to %s\n", static_cast<int>(verdict.notWritten),
              options.patchPath.c_str(), output.c_str());
    return TOOL_USER_ERROR;
  }
  printText(stdout, "Wrote %s: %s patched with %s; %s is unchanged\n", output.c_str(), imagePath,
            options.patchPath.c_str(), imagePath);
  return TOOL_OK;
}

// apply --output: the run planned as apply plans it (against the image as the recovery of a cut-off
// run would leave it), then written as a new image; the image itself is only read.
int applyToCopy(const ApplyOptions& options) {
  const std::string& output = options.outputPath;
  RunSession run;
  int status = openRun(options.patchPaths, options.imagePath, "rb", &run);
  if (status != TOOL_OK) return status;
  run.mode = RunMode::dryRun;
  run.refuseOnceClaimed = [&options](const RunSession& session) {
    const std::string& output = options.outputPath;
    std::vector<KeptFile> kept = {{options.imagePath, "The output " + output + " is the image itself"}};
    for (const std::string& patch : options.patchPaths)
      kept.push_back({patch, "The output " + output + " is the patch " + patch});
    return outputRefused("output", output, options.force, kept) || journalNameRefused(session, "output", output);
  };
  run.planning.showProgress = false;
  run.planning.useIdentity = !options.ignoreIdentity;
  // Every item found its file already patched: the copy would be the image itself.
  if (!prepareRun(&run) || !measureWhenAllApplied(&run)) {
    if (run.refused) return TOOL_USER_ERROR;
    switch (run.stoppedIn) {
      case RunPhase::claim: return reportStop(run, NOT_PATCHED);
      case RunPhase::plan: return reportStop(run, NOTHING_WRITTEN);
      case RunPhase::commit:
      case RunPhase::trial: break;
    }
    return reportStop(run, NOT_MEASURED);
  }
  RunVerdict verdict = runVerdict(run);
  showAlreadyApplied(run, verdict, options.imagePath);
  NewFile written = NewFile::notWritten;
  std::string error;
  if (verdict.road != RunRoad::alreadyApplied) {
    CopyTarget target{&run.image, nullptr};
    written = writeFileThrough(output, options.force ? Naming::replacing : Naming::newName, fillCopy, &target, &error);
  }
  return reportCopy(options, verdict, written, error);
}

}  // namespace

int runApply(const ApplyOptions& options) {
  if (!options.outputPath.empty()) return applyToCopy(options);
  const std::string& keep = options.keepUndoPath;
  RunSession run;
  int status = openRun(options.patchPaths, options.imagePath, "r+b", &run);
  if (status != TOOL_OK) return status;
  noteToolRecovery(&run);
  if (!keep.empty())
    run.refuseOnceClaimed = [&keep](const RunSession& session) { return nameRefused(session, "undo file", keep); };
  run.planning.showProgress = false;
  run.planning.useIdentity = !options.ignoreIdentity;
  if (!prepareRun(&run)) {
    if (run.refused) return TOOL_USER_ERROR;
    return reportStop(run, run.stoppedIn == RunPhase::claim ? NOT_PATCHED : NOTHING_WRITTEN);
  }
  CommitOptions commit;
  CommitLine line;
  if (!keep.empty()) commit.keepJournalAs = keep.c_str();
  if (!options.quiet && isTerminal(stderr)) {
    commit.progress = showCommitProgress;
    commit.progressContext = &line;
  }
  commit.noteWrite = TOOL_WRITE_HOOK;
  if (!commitRun(&run, commit)) {
    if (line.open) printText(stderr, "\n");
    return reportCommitStop(run, "run");
  }
  RunVerdict verdict = runVerdict(run);
  const CommitMeasure& measure = verdict.measure;
  showAlreadyApplied(run, verdict, options.imagePath);
  if (verdict.road == RunRoad::alreadyApplied)
    printText(stdout, "%s is already applied to %s: nothing was changed\n", options.patchPath.c_str(),
              options.imagePath.c_str());
  else if (verdict.road == RunRoad::filesLeftOut)
    printText(stdout,
              "Not every file of %s was written to %s: %d file(s) fit nowhere; %llu bytes written in %llu ranges\n",
              options.patchPath.c_str(), options.imagePath.c_str(), static_cast<int>(verdict.notWritten),
              static_cast<unsigned long long>(measure.bytes), static_cast<unsigned long long>(measure.ranges));
  else
    printText(stdout, "Patched %s with %s: %llu bytes written in %llu ranges\n", options.imagePath.c_str(),
              options.patchPath.c_str(), static_cast<unsigned long long>(measure.bytes),
              static_cast<unsigned long long>(measure.ranges));
  if (!keep.empty())
    printText(stdout, measure.ranges ? "Undo file: %s\n" : "No undo file written to %s: nothing changed\n",
              keep.c_str());
  if (verdict.road == RunRoad::filesLeftOut) {
    printText(stderr, "%d file(s) of %s were not written to %s\n", static_cast<int>(verdict.notWritten),
              options.patchPath.c_str(), options.imagePath.c_str());
    return TOOL_USER_ERROR;
  }
  return TOOL_OK;
}
