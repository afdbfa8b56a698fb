// `check`: the patcher's own plan and commit measure of a run, as a dry run, in text or JSON.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <string>

#include "commit/commit.h"
#include "platform/file_path.h"
#include "platform/platform.h"
#include "run/run_texts.h"
#include "run_command.h"
#include "tool.h"

namespace {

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

// What the check found of the image's journal.
struct JournalFindings {
  bool found = false;
  bool unwritable = false;  // the commit could not create its journal
};

// The check's report, whole or up to the stop; the run is measured unless it would stop.
int reportCheck(const CheckOptions& options, const RunSession& run, const JournalFindings& journalFindings) {
  const RunPlan& plan = run.plan;
  const CommitMeasure* measure = run.measured ? &run.measure : nullptr;
  bool stopped = !plan.outcomes.empty() && isStop(plan.outcomes.back().road);
  bool unwritable = !stopped && journalFindings.unwritable;
  RunRoad road = stopped ? RunRoad::stopped : runVerdict(run).road;
  bool applied = measure && road == RunRoad::alreadyApplied;
  const char* result = stopped      ? "stops"
                       : unwritable ? "journal_unwritable"
                       : road == RunRoad::filesLeftOut ? "overflow"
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
    report["journal_found"] = journalFindings.found ? nlohmann::json(journal) : nlohmann::json();
    printText(stdout, "%s\n", report.dump(2).c_str());
  } else {
    printText(stdout, "Checking %s against %s\n", options.patchPath.c_str(), options.imagePath.c_str());
    printText(stdout, "%5s  %-8s  %-8s  %-9s  %s\n", "index", "file", "archive", "identity", "road");
    for (const ItemOutcome& o : plan.outcomes)
      printText(stdout, "%5d  %s  %-8s  %-9s  %s\n", static_cast<int>(o.index), hexId(o.fileId).c_str(),
                o.archiveId ? hexId(o.archiveId).c_str() : "-", identityName(o.identity), roadText(o).c_str());
    if (plan.hasPool)
      printText(stdout, "Pool: %u sectors before, %u after\n", static_cast<unsigned>(plan.poolSectorsBefore),
                static_cast<unsigned>(stopped ? plan.poolSectorsBefore : plan.poolSectorsAfter));
    else
      printText(stdout, "Pool: none in the root table\n");
    if (measure)
      printText(stdout, "Commit: %llu bytes in %llu ranges, with an undo journal of %llu bytes\n",
                static_cast<unsigned long long>(measure->bytes), static_cast<unsigned long long>(measure->ranges),
                static_cast<unsigned long long>(measure->journalBytes));
    else
      printText(stdout, "Commit: nothing, the run would stop at item %d\n",
                static_cast<int>(plan.outcomes.back().index));
    if (journalFindings.found)
      printText(stdout, "Found %s: a run on this image was cut off; apply (or vt2patch) puts it back first\n",
                journal.c_str());
    if (stopped) {
      printText(stdout, "Result: %s would stop at item %d of %s (%s)\n", options.patchPath.c_str(),
                static_cast<int>(plan.outcomes.back().index), options.imagePath.c_str(),
                roadName(plan.outcomes.back().road));
    } else if (unwritable) {
      // What apply would say, before it wrote anything.
      printText(stdout, "Result: ");
      printText(stdout, JOURNAL_WRITE_FAILURE, journal.c_str());
    }
    else if (plan.notWritten > 0)
      printText(stdout, "Result: %d file(s) of %s would not be written to %s\n", static_cast<int>(plan.notWritten),
                options.patchPath.c_str(), options.imagePath.c_str());
    else if (applied)
      printText(stdout, "Result: %s is already applied to %s: nothing would change\n", options.patchPath.c_str(),
                options.imagePath.c_str());
    else
      printText(stdout, "Result: %s applies to %s with every file written\n", options.patchPath.c_str(),
                options.imagePath.c_str());
  }
  if (unwritable) return TOOL_IO_FAILURE;
  return stopped || plan.notWritten > 0 ? TOOL_USER_ERROR : TOOL_OK;
}

// How a check ended: its status, and whether with its report (else its message says why not).
struct CheckEnd {
  int status;
  bool reported;
};

CheckEnd checkRun(const CheckOptions& options, std::FILE* messages) {
  RunSession run;
  int status = openRun(options.patchPath, options.imagePath, "rb", &run, messages);
  if (status != TOOL_OK) return {status, false};
  JournalFindings journal;
  // A cut-off run that apply would undo first: the plan starts from the image as it will be.
  if (!ranWhole([&] {
        claimRunImage(&run);
        journal.found = stageRecoveredRun(&run) != JournalFound::none;
      }))
    return {stoppedOnImage(NOT_CHECKED, run.imagePath), false};
  run.plan.showProgress = false;
  run.plan.useIdentity = !options.ignoreIdentity;
  if (!ranWhole([&] { planRun(&run); })) {
    // The report up to the stop.
    status = reportCheck(options, run, journal);
    std::fflush(nullptr);
    return {status == TOOL_OK ? TOOL_USER_ERROR : status, true};
  }
  if (!ranWhole([&] { measureRun(&run); })) return {stoppedOnImage(NOT_MEASURED, run.imagePath), false};
  // A journal found is put back first and frees its name; otherwise the name must be free to make.
  journal.unwritable = run.measure.ranges > 0 && !journal.found && !journalCanBeCreated(run.journalPath);
  return {reportCheck(options, run, journal), true};
}

// A scratch file in the system's folder for temporary files, which holds the messages of a JSON check
// until they go into its object; removed at once where an open file can be, else once it is closed.
std::FILE* createScratchFile(std::string* path) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "vt2tool-messages-%08x", static_cast<unsigned>(random()));
    *path = utf8FromPath(folder / name);
    std::FILE* file = createNewFile(path->c_str(), true);
    if (file) {
      if (removeFile(path->c_str())) path->clear();
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// What the scratch file holds, the file closed (and removed).
std::string readScratchFile(std::FILE* file, const std::string& path) {
  std::string text;
  std::rewind(file);
  char piece[4096];
  for (std::size_t count; (count = std::fread(piece, 1, sizeof piece, file)) > 0;) text.append(piece, count);
  std::fclose(file);
  if (!path.empty()) removeFile(path.c_str());
  return text;
}

}  // namespace

void printCheckFailure(const CheckOptions& options, const std::string& message) {
  auto named = [](const std::string& path) { return path.empty() ? nlohmann::json() : nlohmann::json(path); };
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  nlohmann::json report = {
      {"patch", named(options.patchPath)}, {"image", named(options.imagePath)}, {"result", "error"}, {"message", text}};
  // Messages are the system's and the user's bytes: never a reason for the object to be missing.
  printText(stdout, "%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int runCheck(const CheckOptions& options) {
  if (!options.json) return checkRun(options, stderr).status;
  // The messages are held and then go to standard error as they would have at once.
  std::string scratch;
  std::FILE* held = createScratchFile(&scratch);
  std::FILE* messages = held ? held : stderr;
  CheckEnd end{TOOL_IO_FAILURE, false};
  try {
    end = checkRun(options, messages);
  } catch (const std::exception& error) {
    // Out of memory or a failing file system call.
    printText(messages, "vt2tool: %s\n", error.what());
  }
  setMessageStream(stderr);
  std::string text = held ? readScratchFile(held, scratch) : "";
  writeText(stderr, text.c_str());
  if (!end.reported) printCheckFailure(options, held ? text : "the check failed; its message is on standard error");
  return end.status;
}
