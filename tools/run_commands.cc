// `check`, `apply` and `undo`: the patcher's own plan and commit of a run, as a dry run, as a
// scripted run without the dialogue, and the way back with a kept undo file.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "halt/halt.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "platform/platform.h"
#include "run/run_texts.h"
#include "output_file.h"
#include "tool.h"
#include "write_hook.h"

namespace {

// What a run command holds, released however the command ends (a stop comes out of the shared
// code as RunStop, once it printed its message).
struct ToolRun {
  const char* imagePath = "";
  PatchBuffer patch;
  std::FILE* file = nullptr;
  StagedRecovery recovery;
  StagedImage image;
  RunPlan plan;
  std::string journalPath;         // the image's undo journal
  bool journalFound = false;
  bool journalUnwritable = false;  // check: the commit could not create its journal
  ToolRun() = default;
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;
  ~ToolRun() {
    releaseStagedImage(&image);
    releaseStagedRecovery(&recovery);
    if (file) std::fclose(file);
    releasePatch(&patch);
  }
};

// Runs one phase of a command: false when the shared code stopped in it.
template <typename Phase>
bool ranWhole(Phase phase) {
  try {
    phase();
    return true;
  } catch (const RunStop&) {
    return false;
  }
}

// After the shared code's message, `format` says of the image what became of the command. A stop
// outside the plan is an I/O failure.
int stoppedOnImage(const char* format, const char* imagePath, int status = TOOL_IO_FAILURE) {
  std::fprintf(stderr, format, imagePath);
  std::fflush(nullptr);
  return status;
}

constexpr const char* NOT_CHECKED = "%s was not checked\n";
constexpr const char* NOT_PATCHED = "%s was not patched\n";
constexpr const char* NOT_MEASURED = "Unable to work out what the run would write to %s\n";
constexpr const char* COMMIT_STOPPED = "The run on %s stopped; the message above says what became of the image\n";
// The plan stops on what the patch and the image are (a missing file, an unreadable table, an image
// cut short): status 1.
constexpr const char* NOTHING_WRITTEN = "Nothing was written to %s\n";

std::string hexId(std::uint64_t id) {
  char text[20];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
  return text;
}

const char* roadName(ItemRoad road) {
  switch (road) {
    case ItemRoad::inPlace: return "in place";
    case ItemRoad::region: return "region";
    case ItemRoad::pool: return "pool";
    case ItemRoad::link: return "link";
    case ItemRoad::overflow: return "overflow";
    case ItemRoad::alreadyApplied: return "already applied";
    case ItemRoad::otherFile: return "other file";
    case ItemRoad::otherResult: return "other result";
    case ItemRoad::missingArchive: return "missing archive";
    case ItemRoad::missingFile: return "missing file";
    case ItemRoad::unreadableTable: return "unreadable table";
  }
  return "?";
}

bool isStop(ItemRoad road) {
  return road == ItemRoad::missingArchive || road == ItemRoad::missingFile || road == ItemRoad::unreadableTable ||
         road == ItemRoad::otherFile || road == ItemRoad::otherResult;
}

const char* identityName(IdentityState state) {
  switch (state) {
    case IdentityState::matches: return "matches";
    case IdentityState::applied: return "applied";
    case IdentityState::previous: return "previous";
    case IdentityState::differs: return "differs";
    case IdentityState::unchecked: return "unchecked";
  }
  return "?";
}

// Every item found its file already holding what the patch leaves there: nothing to write.
bool alreadyApplied(const RunPlan& plan, const CommitMeasure* measure) {
  return measure && runRoad(plan.notWritten, plan.alreadyApplied, measure->ranges > 0) == RunRoad::alreadyApplied;
}

// The road as a line of text: "pool at 1026", "link to 00002001".
std::string roadText(const ItemOutcome& outcome) {
  switch (outcome.road) {
    case ItemRoad::region:
    case ItemRoad::pool:
    case ItemRoad::unreadableTable: return std::string(roadName(outcome.road)) + " at " + std::to_string(outcome.where);
    case ItemRoad::link: return "link to " + hexId(outcome.where);
    default: return roadName(outcome.road);
  }
}

nlohmann::json outcomeJson(const ItemOutcome& outcome) {
  nlohmann::json item = {{"index", outcome.index},
                         {"file", hexId(outcome.fileId)},
                         {"archive", outcome.archiveId ? nlohmann::json(hexId(outcome.archiveId)) : nlohmann::json()},
                         {"road", roadName(outcome.road)},
                         {"identity", identityName(outcome.identity)}};
  if (outcome.road == ItemRoad::region || outcome.road == ItemRoad::pool || outcome.road == ItemRoad::unreadableTable)
    item["sector"] = outcome.where;
  if (outcome.road == ItemRoad::link) item["target"] = hexId(outcome.where);
  return item;
}

// The check's report, whole or up to the stop; `measure` is null when the run would stop.
int reportCheck(const CheckOptions& options, const ToolRun& run, const CommitMeasure* measure) {
  const RunPlan& plan = run.plan;
  bool stopped = !plan.outcomes.empty() && isStop(plan.outcomes.back().road);
  bool unwritable = !stopped && run.journalUnwritable;
  bool applied = !stopped && alreadyApplied(plan, measure);
  const char* result = stopped      ? "stops"
                       : unwritable ? "journal_unwritable"
                       : plan.notWritten > 0 ? "overflow"
                       : applied ? "already_applied"
                                 : "applies";
  const std::string& journal = run.journalPath;
  if (options.json) {
    nlohmann::json report = {{"patch", options.patchPath}, {"image", options.imagePath}, {"result", result},
                             {"files_not_written", plan.notWritten}, {"items", nlohmann::json::array()}};
    for (const ItemOutcome& outcome : plan.outcomes) report["items"].push_back(outcomeJson(outcome));
    report["pool"] = plan.hasPool ? nlohmann::json{{"before", plan.poolSectorsBefore},
                                                   {"after", stopped ? plan.poolSectorsBefore : plan.poolSectorsAfter}}
                                  : nlohmann::json();
    report["commit"] = {{"bytes", measure ? measure->bytes : 0},
                        {"ranges", measure ? measure->ranges : 0},
                        {"journal_bytes", measure ? measure->journalBytes : 0}};
    report["journal_found"] = run.journalFound ? nlohmann::json(journal) : nlohmann::json();
    std::printf("%s\n", report.dump(2).c_str());
  } else {
    std::printf("Checking %s against %s\n", options.patchPath.c_str(), options.imagePath.c_str());
    std::printf("%5s  %-8s  %-8s  %-9s  %s\n", "index", "file", "archive", "identity", "road");
    for (const ItemOutcome& o : plan.outcomes)
      std::printf("%5d  %s  %-8s  %-9s  %s\n", static_cast<int>(o.index), hexId(o.fileId).c_str(),
                  o.archiveId ? hexId(o.archiveId).c_str() : "-", identityName(o.identity), roadText(o).c_str());
    if (plan.hasPool)
      std::printf("Pool: %u sectors before, %u after\n", static_cast<unsigned>(plan.poolSectorsBefore),
                  static_cast<unsigned>(stopped ? plan.poolSectorsBefore : plan.poolSectorsAfter));
    else
      std::printf("Pool: none in the root table\n");
    if (measure)
      std::printf("Commit: %llu bytes in %llu ranges, with an undo journal of %llu bytes\n",
                  static_cast<unsigned long long>(measure->bytes), static_cast<unsigned long long>(measure->ranges),
                  static_cast<unsigned long long>(measure->journalBytes));
    else
      std::printf("Commit: nothing, the run would stop at item %d\n", static_cast<int>(plan.outcomes.back().index));
    if (run.journalFound)
      std::printf("Found %s: a run on this image was cut off; apply (or vt2patch) puts it back first\n",
                  journal.c_str());
    if (stopped) {
      std::printf("Result: %s would stop at item %d of %s (%s)\n", options.patchPath.c_str(),
                  static_cast<int>(plan.outcomes.back().index), options.imagePath.c_str(),
                  roadName(plan.outcomes.back().road));
    } else if (unwritable) {
      // What apply would say, before it wrote anything.
      std::printf("Result: ");
      std::printf(JOURNAL_WRITE_FAILURE, journal.c_str());
    }
    else if (plan.notWritten > 0)
      std::printf("Result: %d file(s) of %s would not be written to %s\n", static_cast<int>(plan.notWritten),
                  options.patchPath.c_str(), options.imagePath.c_str());
    else if (applied)
      std::printf("Result: %s is already applied to %s: nothing would change\n", options.patchPath.c_str(),
                  options.imagePath.c_str());
    else
      std::printf("Result: %s applies to %s with every file written\n", options.patchPath.c_str(),
                  options.imagePath.c_str());
  }
  if (unwritable) return TOOL_IO_FAILURE;
  return stopped || plan.notWritten > 0 ? TOOL_USER_ERROR : TOOL_OK;
}

// A run or an undo cut off on the image is finished first, as the patcher does.
void finishInterruptedRun(std::FILE* file, const char* image) {
  if (undoJournalOf(file, image, TOOL_WRITE_HOOK))
    std::fprintf(stderr, "An interrupted run on %s was undone first: the image is as it was before it\n", image);
}

std::FILE* openImageFile(const std::string& path, const char* mode) {
  std::FILE* image = openFile(path.c_str(), mode);
  if (!image) std::fprintf(stderr, "Unable to open the image %s: %s\n", path.c_str(), std::strerror(errno));
  return image;
}

// One run at a time on an image, and the name of its journal, before anything looks for one.
void claimImage(ToolRun* run) {
  lockImageForRun(run->file);
  run->journalPath = journalPathOf(run->file, run->imagePath);
}

// Whether `name` reaches the image's own journal, in any spelling the system takes for it.
bool isJournalName(const ToolRun& run, const std::string& name) {
  return namesOneFile(name.c_str(), run.journalPath.c_str());
}

// A file the run makes (an undo file, a patched copy) needs a name of its own, checked once the
// image is claimed: nothing may have it (the image neither), and it may not be the image's journal
// nor end as journals do, since a run on the image of that name would take it for its journal and
// remove it or put it back. True, with the message printed, when `name` is refused.
bool nameRefused(const ToolRun& run, const char* what, const std::string& name) {
  const char* given = name.c_str();
  if (nameIsTaken(given))
    std::fprintf(stderr, "The %s %s exists already; name a new file\n", what, given);
  else if (isJournalName(run, name))
    std::fprintf(stderr, "The %s %s would be the undo journal of %s; name another file\n", what, given, run.imagePath);
  else if (nameEndsWith(given, JOURNAL_SUFFIX))
    std::fprintf(stderr,
                 "The %s %s ends in %s, as the undo journal of an image does: a run on that image would take it "
                 "for its journal; name another file\n",
                 what, given, JOURNAL_SUFFIX);
  else
    return false;
  return true;
}

// The image as apply's recovery of a cut-off run will leave it, staged in memory beneath `image`:
// nothing is written and the journal stays. What else is at the journal's name stops the run as it
// stops apply.
JournalFound stageRecovered(ToolRun* run) {
  JournalFound found = stageRecovery(run->file, run->imagePath, run->journalPath, &run->recovery);
  stageImage(&run->image, run->file, run->imagePath);
  if (found == JournalFound::complete) run->image.beneath = &run->recovery.image;
  return found;
}

// The updating line of a commit on a terminal.
void showCommitProgress(std::uint64_t written, std::uint64_t total) {
  std::fprintf(stderr, "\rWriting %3llu%%  %llu of %llu bytes", static_cast<unsigned long long>(written * 100 / total),
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(total));
  if (written == total) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// The patch loaded and checked, the image opened: the start of check and apply. From here the
// patcher's own texts (a stop's message, an overflow) go to standard error.
int openRun(const std::string& patchPath, const std::string& imagePath, const char* mode, ToolRun* run) {
  int status = loadToolPatch(patchPath, &run->patch);
  if (status != TOOL_OK) return status;
  run->file = openImageFile(imagePath, mode);
  if (!run->file) return TOOL_IO_FAILURE;
  setMessageStream(stderr);
  run->imagePath = imagePath.c_str();
  return TOOL_OK;
}

}  // namespace

int runCheck(const CheckOptions& options) {
  ToolRun run;
  int status = openRun(options.patchPath, options.imagePath, "rb", &run);
  if (status != TOOL_OK) return status;
  // A cut-off run that apply would undo first: the plan starts from the image as it will be.
  if (!ranWhole([&] {
        claimImage(&run);
        run.journalFound = stageRecovered(&run) != JournalFound::none;
      }))
    return stoppedOnImage(NOT_CHECKED, run.imagePath);
  run.plan.showProgress = false;
  run.plan.useIdentity = !options.ignoreIdentity;
  if (!ranWhole([&] { planItems(run.patch, &run.image, &run.plan); })) {
    // The report up to the stop.
    status = reportCheck(options, run, nullptr);
    std::fflush(nullptr);
    return status == TOOL_OK ? TOOL_USER_ERROR : status;
  }
  CommitMeasure measure;
  if (!ranWhole([&] { measureCommit(&run.image, &measure); })) return stoppedOnImage(NOT_MEASURED, run.imagePath);
  // A journal found is put back first and frees its name; otherwise the name must be free to make.
  run.journalUnwritable = measure.ranges > 0 && !run.journalFound && !journalCanBeCreated(run.journalPath);
  return reportCheck(options, run, &measure);
}

namespace {

struct CopyTarget {
  StagedImage* image;
  std::FILE* file;
};

// Writes the copy's pieces at their offsets, leaving out stretches of zeros (they read as zeros once
// the file has its size, and take no room where the file system has holes).
bool writeCopyPiece(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) {
  auto* target = static_cast<CopyTarget*>(context);
  bool zeros = count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
  return zeros || writeFileAt(target->file, offset, bytes, count);
}

bool fillCopy(void* context, std::FILE* file, std::uint64_t* size) {
  auto* target = static_cast<CopyTarget*>(context);
  target->file = file;
  *size = target->image->size;
  return writePatchedCopy(target->image, CopyWriter{target, writeCopyPiece});
}

// Every item found its file already patched and the copy would be the image itself.
bool nothingToCopy(const RunPlan& plan, StagedImage* image) {
  if (plan.alreadyApplied == 0 || plan.notWritten > 0) return false;
  CommitMeasure measure;
  measureCommit(image, &measure);
  return alreadyApplied(plan, &measure);
}

// What became of the copy (none was begun when the patch is already applied), and the run's status.
int reportCopy(const ApplyOptions& options, const RunPlan& plan, bool alreadyPatched, NewFile written,
               const std::string& error) {
  const char* imagePath = options.imagePath.c_str();
  const std::string& output = options.outputPath;
  if (alreadyPatched) {
    std::printf("%s is already applied to %s: no copy written to %s; %s is unchanged\n", options.patchPath.c_str(),
                imagePath, output.c_str(), imagePath);
    return TOOL_OK;
  }
  if (written == NewFile::notWritten) {
    std::fprintf(stderr, "%s. No image written; %s is unchanged\n", error.c_str(), imagePath);
    return TOOL_IO_FAILURE;
  }
  if (written == NewFile::nameUnsynced) {
    std::fprintf(stderr,
                 "%s. The copy %s is whole, but the system may lose its name if it stops before it writes the "
                 "folder; %s is unchanged\n",
                 error.c_str(), output.c_str(), imagePath);
    return TOOL_IO_FAILURE;
  }
  std::printf("Wrote %s: %s patched with %s; %s is unchanged\n", output.c_str(), imagePath, options.patchPath.c_str(),
              imagePath);
  if (plan.notWritten > 0) {
    std::fprintf(stderr, "%d file(s) of %s were not written to %s\n", static_cast<int>(plan.notWritten),
                 options.patchPath.c_str(), output.c_str());
    return TOOL_USER_ERROR;
  }
  return TOOL_OK;
}

// apply --output: the run planned as apply plans it (against the image as the recovery of a cut-off
// run would leave it), then written as a new image; the image itself is only read.
int applyToCopy(const ApplyOptions& options) {
  const std::string& output = options.outputPath;
  ToolRun run;
  int status = openRun(options.patchPath, options.imagePath, "rb", &run);
  if (status != TOOL_OK) return status;
  bool refused = false;
  if (!ranWhole([&] {
        claimImage(&run);
        refused = nameRefused(run, "output", output);
        if (!refused) stageRecovered(&run);
      }))
    return stoppedOnImage(NOT_PATCHED, run.imagePath);
  if (refused) return TOOL_USER_ERROR;
  run.plan.showProgress = false;
  run.plan.useIdentity = !options.ignoreIdentity;
  if (!ranWhole([&] { planItems(run.patch, &run.image, &run.plan); }))
    return stoppedOnImage(NOTHING_WRITTEN, run.imagePath, TOOL_USER_ERROR);
  bool nothingToWrite = false;
  if (!ranWhole([&] { nothingToWrite = nothingToCopy(run.plan, &run.image); }))
    return stoppedOnImage(NOT_MEASURED, run.imagePath);
  NewFile written = NewFile::notWritten;
  std::string error;
  if (!nothingToWrite) {
    CopyTarget target{&run.image, nullptr};
    written = writeNewFileThrough(output, fillCopy, &target, &error);
  }
  return reportCopy(options, run.plan, nothingToWrite, written, error);
}

// undo --remove: the undo file goes once the image holds its old bytes.
int removeUndoFile(const UndoOptions& options, int status) {
  const char* undo = options.undoPath.c_str();
  if (status != TOOL_OK || !options.remove || removeFile(undo)) return status;
  std::fprintf(stderr, "Unable to remove the undo file %s: %s\n", undo, std::strerror(errno));
  return TOOL_IO_FAILURE;
}

}  // namespace

int runApply(const ApplyOptions& options) {
  if (!options.outputPath.empty()) return applyToCopy(options);
  const std::string& keep = options.keepUndoPath;
  ToolRun run;
  int status = openRun(options.patchPath, options.imagePath, "r+b", &run);
  if (status != TOOL_OK) return status;
  bool refused = false;
  if (!ranWhole([&] {
        claimImage(&run);
        refused = !keep.empty() && nameRefused(run, "undo file", keep);
        if (!refused) finishInterruptedRun(run.file, run.imagePath);
      }))
    return stoppedOnImage(NOT_PATCHED, run.imagePath);
  if (refused) return TOOL_USER_ERROR;
  run.plan.showProgress = false;
  run.plan.useIdentity = !options.ignoreIdentity;
  if (!ranWhole([&] {
        stageImage(&run.image, run.file, run.imagePath);
        planItems(run.patch, &run.image, &run.plan);
      }))
    return stoppedOnImage(NOTHING_WRITTEN, run.imagePath, TOOL_USER_ERROR);
  CommitOptions commit;
  if (!keep.empty()) commit.keepJournalAs = keep.c_str();
  if (isTerminal(stderr)) commit.progress = showCommitProgress;
  commit.noteWrite = TOOL_WRITE_HOOK;
  CommitMeasure measure;
  if (!ranWhole([&] { measure = commitStagedImage(&run.image, commit); }))
    return stoppedOnImage(COMMIT_STOPPED, run.imagePath);
  const RunPlan& plan = run.plan;

  if (alreadyApplied(plan, &measure))
    std::printf("%s is already applied to %s: nothing was changed\n", options.patchPath.c_str(),
                options.imagePath.c_str());
  else
    std::printf("Patched %s with %s: %llu bytes written in %llu ranges\n", options.imagePath.c_str(),
                options.patchPath.c_str(), static_cast<unsigned long long>(measure.bytes),
                static_cast<unsigned long long>(measure.ranges));
  if (!keep.empty())
    std::printf(measure.ranges ? "Undo file: %s\n" : "No undo file written to %s: nothing changed\n", keep.c_str());
  if (plan.notWritten > 0) {
    std::fprintf(stderr, "%d file(s) of %s were not written to %s\n", static_cast<int>(plan.notWritten),
                 options.patchPath.c_str(), options.imagePath.c_str());
    return TOOL_USER_ERROR;
  }
  return TOOL_OK;
}

namespace {

// What the undo file's check found, and for an applicable one (or a forced one) its old bytes put back.
int putBackUndoFile(const UndoOptions& options, ToolRun* run, const UndoCheck& check) {
  const char* undo = options.undoPath.c_str();
  const char* image = run->imagePath;
  int status = TOOL_OK;
  switch (check.state) {
    case UndoState::unreadable:
      std::fprintf(stderr, "Unable to read the undo file %s: %s\n", undo, std::strerror(errno));
      status = TOOL_IO_FAILURE;
      break;
    case UndoState::damaged:
      std::fprintf(stderr, "%s is not a complete undo file, or it is damaged\n", undo);
      status = TOOL_USER_ERROR;
      break;
    case UndoState::otherImage:
      std::fprintf(stderr, "The undo file %s belongs to another image than %s\n", undo, image);
      status = TOOL_USER_ERROR;
      break;
    case UndoState::alreadyUndone:
      std::printf("%s already holds the old bytes of %s: nothing to put back\n", image, undo);
      break;
    case UndoState::differs:
      if (!options.force) {
        std::fprintf(stderr,
                     "Range %llu of %s (%llu bytes at byte %llu of %s) does not hold what the run wrote: the image "
                     "changed since. --force puts the old bytes back anyway.\n",
                     static_cast<unsigned long long>(check.range), undo, static_cast<unsigned long long>(check.length),
                     static_cast<unsigned long long>(check.offset), image);
        status = TOOL_USER_ERROR;
        break;
      }
      [[fallthrough]];
    case UndoState::applicable:
      if (!ranWhole([&] { undoWithFile(undo, run->file, image, TOOL_WRITE_HOOK); }))
        return stoppedOnImage(COMMIT_STOPPED, image);
      std::printf("Put back %llu bytes in %llu ranges of %s from %s\n", static_cast<unsigned long long>(check.bytes),
                  static_cast<unsigned long long>(check.ranges), image, undo);
      break;
  }
  return status;
}

}  // namespace

int runUndo(const UndoOptions& options) {
  ToolRun run;
  run.file = openImageFile(options.imagePath, "r+b");
  if (!run.file) return TOOL_IO_FAILURE;
  setMessageStream(stderr);
  run.imagePath = options.imagePath.c_str();
  const char* undo = options.undoPath.c_str();
  const char* image = run.imagePath;
  bool ownJournal = false, putBack = false;
  UndoCheck check{};
  if (!ranWhole([&] {
        claimImage(&run);
        // The image's own journal: putting it back is what any run on the image does first.
        ownJournal = isJournalName(run, options.undoPath);
        if (ownJournal) {
          putBack = undoJournalOf(run.file, image, TOOL_WRITE_HOOK);
          return;
        }
        finishInterruptedRun(run.file, image);
        check = checkUndoFile(undo, run.file);
      }))
    return stoppedOnImage(NOT_PATCHED, image);
  if (ownJournal) {
    std::fclose(run.file);
    run.file = nullptr;
    if (putBack)
      std::printf("Put back the run recorded in %s, the undo journal of %s\n", undo, image);
    else
      std::printf("%s held nothing to put back\n", undo);
    // Put back, the journal's name is gone; a second name of it (a kept undo file) is still there.
    return nameIsTaken(undo) ? removeUndoFile(options, TOOL_OK) : TOOL_OK;
  }
  int status = putBackUndoFile(options, &run, check);
  std::fclose(run.file);
  run.file = nullptr;
  return removeUndoFile(options, status);
}
