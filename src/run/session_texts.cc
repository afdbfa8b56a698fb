// What the front ends show of a whole run: the stack's order, the run's end, and a stop in words that
// name where it came (the root table and an archive's table by their names, a missing file with its
// table and item), as vt2tool and the page's patch maker say it.
#include <cstdarg>
#include <cstring>

#include "disc/disc_layout.h"
#include "platform/platform.h"
#include "run/run_session.h"

namespace {

std::string formatted(const char* format, ...) VT2_PRINTF_FORMAT(1, 2);
std::string formatted(const char* format, ...) {
  va_list arguments, again;
  va_start(arguments, format);
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  return text;
}

// "the root table", "archive 00002000" or "the table of archive 00002000": where an item looked.
std::string tableText(std::uint32_t archiveId, bool asTable) {
  if (archiveId == 0) return "the root table";
  return formatted(asTable ? "the table of archive %08X" : "archive %08X", static_cast<unsigned>(archiveId));
}

}  // namespace

std::string namedStopText(const RunSession& run) {
  const RunVerdict verdict = runVerdict(run);
  const RunStop& stop = verdict.stop;
  const RunPatch* last = lastPlanned(run);
  const ItemOutcome* item =
      last && stop.item >= 0 && !last->plan.outcomes.empty() ? &last->plan.outcomes.back() : nullptr;
  switch (stop.kind) {
    case StopKind::missingArchive:
      if (!item) break;
      return formatted("Unable to find the internal archive %08X in the root table (item %d)\n",
                       static_cast<unsigned>(item->archiveId), static_cast<int>(item->index));
    case StopKind::missingFile:
      if (!item) break;
      return formatted("Unable to find the file %08X in %s (item %d)\n", static_cast<unsigned>(item->fileId),
                       tableText(item->archiveId, false).c_str(), static_cast<int>(item->index));
    case StopKind::tableUnreadable:
      if (!item || item->road != ItemRoad::unreadableTable)
        return formatted(
            "Unable to read the root table (sector %u): this is no disc image of the game, or one "
            "cut short\n",
            static_cast<unsigned>(ROOT_TABLE_SECTOR));
      return formatted("Unable to read %s at sector %llu (item %d)\n", tableText(item->archiveId, true).c_str(),
                       static_cast<unsigned long long>(item->where), static_cast<int>(item->index));
    case StopKind::imageUnwritable:
      if (verdict.phase != RunPhase::trial) break;
      // What apply says when it cannot open the image for writing.
      return formatted("Unable to open the image %s: %s\n", run.imagePath, std::strerror(stop.error));
    case StopKind::imageInUse:
    case StopKind::journalNotOurs:
    case StopKind::journalMismatch:
    case StopKind::journalUnreadable:
    case StopKind::imageUnreadable:
    case StopKind::imageCutShort:
    case StopKind::otherFile:
    case StopKind::otherResult:
    case StopKind::stackConflict:
    case StopKind::journalUnwritable:
    case StopKind::undoFileUnwritable:
    case StopKind::journalRemovalUnsynced: break;
  }
  return stop.message;
}

void showStackOrder(const RunSession& run) {
  if (run.patches.size() < 2) return;
  printText(stdout, "%s", STACK_ORDER_HEADING);
  for (std::size_t k = 0; k < run.order.size(); ++k)
    printText(stdout, STACK_ORDER_LINE, static_cast<int>(k + 1), run.patches[run.order[k]].path.c_str());
}

void showRunEnd(const RunSession& run, const RunVerdict& verdict) {
  const bool stack = run.patches.size() > 1;
  if (stack && verdict.road != RunRoad::alreadyApplied) {
    bool first = true;
    for (std::size_t k : run.order) {
      if (!patchAlreadyApplied(run.patches[k])) continue;
      if (first) printText(stdout, "\n");  // the progress line ends
      first = false;
      printText(stdout, STACK_ALREADY_APPLIED, run.patches[k].path.c_str());
    }
  }
  if (verdict.road == RunRoad::filesLeftOut)
    printText(stdout, PARTIAL_SUCCESS_LINE, verdict.notWritten);
  else if (verdict.road == RunRoad::alreadyApplied)
    printText(stdout, "%s", stack ? STACK_ALL_APPLIED : ALREADY_APPLIED_LINE);
  else
    printText(stdout, "%s", SUCCESS_LINE);
  printText(stdout, "%s", CREDITS_HEADING);
  for (std::size_t k : run.order) {
    const PatchBuffer& patch = run.patches[k].patch;
    printPatchList(patch, patchCredits(patch), CREDITS_LINE);
  }
}
