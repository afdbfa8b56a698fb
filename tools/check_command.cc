// `check`: the patcher's own plan and commit measure of a run, as a dry run, in text or JSON.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

// The road as a line of text: "pool at 1026", "link to 00002001".
std::string roadText(const ItemOutcome& outcome) {
  switch (itemRoadWhere(outcome.road)) {
    case RoadWhere::sector: return std::string(itemRoadName(outcome.road)) + " at " + std::to_string(outcome.where);
    case RoadWhere::target: return "link to " + hexId(outcome.where);
    case RoadWhere::nothing: break;
  }
  return itemRoadName(outcome.road);
}

nlohmann::json outcomeJson(const ItemOutcome& outcome) {
  nlohmann::json item = {{"index", outcome.index},
                         {"file", hexId(outcome.fileId)},
                         {"archive", outcome.archiveId ? nlohmann::json(hexId(outcome.archiveId)) : nlohmann::json()},
                         {"road", itemRoadName(outcome.road)},
                         {"identity", identityStateName(outcome.identity)}};
  switch (itemRoadWhere(outcome.road)) {
    case RoadWhere::sector: item["sector"] = outcome.where; break;
    case RoadWhere::target: item["target"] = hexId(outcome.where); break;
    case RoadWhere::nothing: break;
  }
  return item;
}

// The result as check --json names it: what apply would meet first.
const char* resultName(const RunVerdict& verdict) {
  switch (verdict.road) {
    case RunRoad::applied: return "applies";
    case RunRoad::filesLeftOut: return "overflow";
    case RunRoad::alreadyApplied: return "already_applied";
    case RunRoad::stopped: break;
  }
  if (verdict.phase != RunPhase::trial) return "stops";
  return verdict.stop.kind == StopKind::imageUnwritable ? "image_unwritable" : "journal_unwritable";
}

// The check's status: what apply's would be.
int checkStatus(const RunVerdict& verdict) {
  switch (verdict.road) {
    case RunRoad::applied:
    case RunRoad::alreadyApplied: return TOOL_OK;
    case RunRoad::filesLeftOut: return TOOL_USER_ERROR;
    case RunRoad::stopped: break;
  }
  return stopStatus(verdict.stop);
}

// The patches in the order the run plans them (in the order given when it stopped before that).
std::vector<const RunPatch*> plannedPatches(const RunSession& run) {
  std::vector<const RunPatch*> patches;
  if (run.order.empty())
    for (const RunPatch& patch : run.patches) patches.push_back(&patch);
  for (std::size_t k : run.order) patches.push_back(&run.patches[k]);
  return patches;
}

// The pool as the first plan found it and the last one left it (as found, when the run stops).
struct PoolSpan {
  bool known = false, stoppedBeforeItems = false;
  std::uint32_t before = 0, after = 0;
};

PoolSpan poolSpan(const RunSession& run) {
  PoolSpan pool;
  std::vector<const RunPatch*> patches = plannedPatches(run);
  const RunPlan& first = patches.front()->plan;
  const RunPlan& last = lastPlanned(run)->plan;
  pool.known = first.hasPool;
  pool.stoppedBeforeItems = first.stopped && first.stop.item < 0;
  pool.before = first.poolSectorsBefore;
  pool.after = last.stopped ? first.poolSectorsBefore : last.poolSectorsAfter;
  return pool;
}

void printTextReport(const CheckOptions& options, const RunSession& run, const RunVerdict& verdict) {
  const char* patchPath = options.patchPath.c_str();
  const char* imagePath = options.imagePath.c_str();
  const bool stack = run.patches.size() > 1;
  const RunPatch& last = *lastPlanned(run);
  if (stack && !run.order.empty()) {
    printText(stdout, "Order:\n");
    for (std::size_t k = 0; k < run.order.size(); ++k)
      printText(stdout, "  %d. %s\n", static_cast<int>(k + 1), run.patches[run.order[k]].path.c_str());
  }
  printText(stdout, "%5s  %-8s  %-8s  %-9s  %s\n", "index", "file", "archive", "identity", "road");
  for (const RunPatch* patch : plannedPatches(run)) {
    if (stack) printText(stdout, "%s:\n", patch->path.c_str());
    for (const ItemOutcome& o : patch->plan.outcomes)
      printText(stdout, "%5d  %s  %-8s  %-9s  %s\n", static_cast<int>(o.index), hexId(o.fileId).c_str(),
                o.archiveId ? hexId(o.archiveId).c_str() : "-", identityStateName(o.identity), roadText(o).c_str());
  }
  if (verdict.road == RunRoad::stopped) {
    // The stop's message where the run met it: after the items before it, also on a terminal.
    std::fflush(stdout);
    writeText(run.messages, namedStopText(run));
    std::fflush(run.messages);
  }
  // A run that stopped before its first item may not have got as far as the pool.
  PoolSpan pool = poolSpan(run);
  if (pool.known)
    printText(stdout, "Pool: %u sectors before, %u after\n", static_cast<unsigned>(pool.before),
              static_cast<unsigned>(pool.after));
  else if (!pool.stoppedBeforeItems && run.stop.kind != StopKind::stackConflict)
    printText(stdout, "Pool: none in the root table\n");
  const RunPlan& plan = last.plan;
  if (plan.stopped && plan.stop.item >= 0)
    printText(stdout, "Commit: nothing, the run would stop at item %d%s%s\n", static_cast<int>(plan.stop.item),
              stack ? " of " : "", stack ? last.path.c_str() : "");
  else if (plan.stopped || (run.stopped && run.stoppedIn == RunPhase::plan))
    printText(stdout, "Commit: nothing, the run would stop before its first item\n");
  else if (run.measured)
    printText(stdout, "Commit: %llu bytes in %llu ranges, with an undo journal of %llu bytes\n",
              static_cast<unsigned long long>(run.measure.bytes), static_cast<unsigned long long>(run.measure.ranges),
              static_cast<unsigned long long>(run.measure.journalBytes));
  if (run.journalFound != JournalFound::none)
    printText(stdout, "Found %s: a run on this image was cut off; apply (or vt2patch) puts it back first\n",
              run.journalPath.c_str());
  if (stack && verdict.road != RunRoad::alreadyApplied && verdict.road != RunRoad::stopped)
    for (const RunPatch* patch : plannedPatches(run))
      if (patchAlreadyApplied(*patch))
        printText(stdout, "%s is applied to %s already\n", patch->path.c_str(), imagePath);
  switch (verdict.road) {
    case RunRoad::filesLeftOut:
      printText(stdout, "Result: %d file(s) of %s would not be written to %s\n", static_cast<int>(verdict.notWritten),
                patchPath, imagePath);
      return;
    case RunRoad::alreadyApplied:
      printText(stdout, "Result: %s is already applied to %s: nothing would change\n", patchPath, imagePath);
      return;
    case RunRoad::applied:
      printText(stdout, "Result: %s applies to %s with every file written\n", patchPath, imagePath);
      return;
    case RunRoad::stopped: break;
  }
  if (verdict.phase == RunPhase::trial || verdict.stop.kind == StopKind::stackConflict) {
    // What apply would say, before it wrote anything.
    printText(stdout, "Result: ");
    writeText(stdout, namedStopText(run));
  } else if (verdict.stop.item >= 0) {
    printText(stdout, "Result: %s would stop at item %d of %s (%s)\n", last.path.c_str(),
              static_cast<int>(verdict.stop.item), imagePath, itemRoadName(plan.outcomes.back().road));
  } else {
    printText(stdout, "Result: %s would stop before its first item on %s (%s)\n", last.path.c_str(), imagePath,
              stopKindName(verdict.stop.kind));
  }
}

void printJsonReport(const CheckOptions& options, const RunSession& run, const RunVerdict& verdict) {
  const CommitMeasure* measure = run.measured ? &run.measure : nullptr;
  const bool stack = run.patches.size() > 1;
  nlohmann::json report = {{"patch", options.patchPath},
                           {"image", options.imagePath},
                           {"result", resultName(verdict)},
                           {"files_not_written", verdict.notWritten},
                           {"items", nlohmann::json::array()}};
  if (verdict.road == RunRoad::stopped) {
    std::string message = namedStopText(run);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    report["message"] = message;
  }
  if (stack) {
    // A stack: the patches as given, the order the run uses, and those it finds applied already.
    report["patches"] = options.patchPaths;
    report["order"] = nlohmann::json::array();
    report["already_applied"] = nlohmann::json::array();
    for (std::size_t k : run.order) {
      report["order"].push_back(run.patches[k].path);
      if (patchAlreadyApplied(run.patches[k])) report["already_applied"].push_back(run.patches[k].path);
    }
  }
  for (const RunPatch* patch : plannedPatches(run))
    for (const ItemOutcome& outcome : patch->plan.outcomes) {
      nlohmann::json item = outcomeJson(outcome);
      if (stack) item["patch"] = patch->path;
      report["items"].push_back(item);
    }
  PoolSpan pool = poolSpan(run);
  report["pool"] = pool.known ? nlohmann::json{{"before", pool.before}, {"after", pool.after}} : nlohmann::json();
  report["commit"] = {{"bytes", measure ? measure->bytes : 0},
                      {"ranges", measure ? measure->ranges : 0},
                      {"journal_bytes", measure ? measure->journalBytes : 0}};
  report["journal_found"] = run.journalFound != JournalFound::none ? nlohmann::json(run.journalPath) : nlohmann::json();
  // Messages are the system's and the user's bytes: never a reason for the object to be missing.
  printText(stdout, "%s\n", report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  if (verdict.road == RunRoad::stopped) writeText(run.messages, namedStopText(run));
}

// How a check ended: its status, and whether with its report (else its message says why not).
struct CheckEnd {
  int status;
  bool reported;
};

// The run planned as apply plans it (against the image as the recovery of a cut-off run would leave
// it), then tried for what apply's commit needs, writing nothing.
CheckEnd checkRun(const CheckOptions& options, std::FILE* messages) {
  RunSession run;
  int status = openRun(options.patchPaths, options.imagePath, "rb", &run, messages);
  if (status != TOOL_OK) return {status, false};
  // The report's first line before anything the plan says, also on a terminal.
  if (!options.json)
    run.beforePlan = [&options](const RunSession&) {
      printText(stdout, "Checking %s against %s\n", options.patchPath.c_str(), options.imagePath.c_str());
      std::fflush(stdout);
    };
  run.mode = RunMode::dryRun;
  run.planning.showProgress = false;
  run.planning.useIdentity = !options.ignoreIdentity;
  bool planned = prepareRun(&run);
  if (!planned && run.stoppedIn == RunPhase::claim) return {reportStop(run, NOT_CHECKED), false};
  // Apply opens the image for writing before anything else; its journal only when there is something to write.
  bool tried = tryImageWritable(&run) && planned && tryJournalWritable(&run);
  if (!tried && run.stoppedIn == RunPhase::commit) return {reportStop(run, NOT_MEASURED), false};
  RunVerdict verdict = runVerdict(run);
  if (options.json)
    printJsonReport(options, run, verdict);
  else
    printTextReport(options, run, verdict);
  std::fflush(nullptr);
  return {checkStatus(verdict), true};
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
  std::string text = held ? readScratchFile(held, scratch) : "";
  writeText(stderr, text.c_str());
  if (!end.reported) printCheckFailure(options, held ? text : "the check failed; its message is on standard error");
  return end.status;
}
