// Identity blocks for `make`, worked out with the patcher's own plan against the source image.
#include "make_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "apply/item_apply.h"
#include "disc/disc_layout.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/staged_image.h"
#include "patch/patch_check.h"
#include "patch/patch_writer.h"
#include "platform/platform.h"
#include "run/run_session.h"
#include "run_command.h"
#include "tool.h"

namespace {

using FileKey = std::pair<std::uint32_t, std::uint32_t>;  // archive id (0: the root table), file id

// What planning the patch for its identities needs of a run: nothing written, every item applied as
// if it had no identity, each item's digests recorded around it.
void planForDigests(PlanSettings* planning) {
  planning->showProgress = false;
  planning->useIdentity = false;
  planning->recordDigests = true;
}

// A plan that stopped on the source (the run's message says why, in the tool's words): false.
bool plannedWhole(const RunSession& run, const char* name) {
  if (!run.stopped) return true;
  writeText(stderr, namedStopText(run));
  printText(stderr, "%s does not apply to the source image. No patch written.\n", name);
  return false;
}

// The source image opened for a dry run of the patcher's sequence (a cut-off run's recovery staged,
// as check stages it), or false with its message.
bool openSource(const std::string& imagePath, RunSession* run) {
  run->file = openImageFile(imagePath, "rb");
  if (!run->file) {
    printText(stderr, "No patch written.\n");
    return false;
  }
  run->imagePath = imagePath.c_str();
  run->mode = RunMode::dryRun;
  run->messages = stderr;
  return true;
}

// Each item that would fit nowhere, as a manifest mistake (MANIFEST:LINE) when the manifest holds
// it, else under the patch's `name` (an item that puts back what the old revision changed, one of the
// old revision's).
void reportOverflows(const RunPlan& plan, const char* name, const IdentityOptions* manifest) {
  for (const ItemOutcome& outcome : plan.outcomes) {
    if (outcome.road != ItemRoad::overflow) continue;
    std::size_t k = static_cast<std::size_t>(outcome.index);
    if (manifest && k < manifest->itemLines.size())
      printText(stderr, "%s:%lld: ", manifest->manifestPath.c_str(), static_cast<long long>(manifest->itemLines[k]));
    else
      printText(stderr, "%s: ", name);
    printText(stderr, "item %zu: the file %08X", k, static_cast<unsigned>(outcome.fileId));
    if (outcome.archiveId) printText(stderr, " of archive %08X", static_cast<unsigned>(outcome.archiveId));
    printText(stderr, " would not fit in the source image\n");
  }
  printText(stderr, "No patch written.\n");
}

// Plans `patch` against the source image, nothing written, with each item's digests around it.
// `manifest`: where the patch's items come from, for the messages (null: the old revision).
bool planAgainstSource(const PatchBuffer& patch, const std::string& imagePath, const char* name, RunPlan* plan,
                       const IdentityOptions* manifest) {
  RunSession run;
  if (!openSource(imagePath, &run)) return false;
  run.patches.assign(1, RunPatch{});
  run.patches[0].patch = patch;
  planForDigests(&run.planning);
  prepareRun(&run);
  run.patches[0].patch = PatchBuffer{};  // lent: the caller's
  if (!plannedWhole(run, name)) return false;
  *plan = std::move(run.patches[0].plan);
  if (plan->notWritten > 0) {
    reportOverflows(*plan, name, manifest);
    return false;
  }
  return true;
}

// Plans `patch` against the source image as `old` leaves it, nothing written, as it will run there:
// its identities judged and its skips taken. A stop on a file that is not as an item's identity says
// is the plan's answer (plan->stopped); any other stop is said, and gives false.
bool planAfterOld(const PatchBuffer& old, const PatchBuffer& patch, const std::string& imagePath, RunPlan* plan) {
  RunSession run;
  if (!openSource(imagePath, &run)) return false;
  run.patches.assign(1, RunPatch{});
  run.patches[0].patch = old;
  planForDigests(&run.planning);
  prepareRun(&run);
  run.patches[0].patch = PatchBuffer{};
  if (!plannedWhole(run, "The old revision")) return false;
  plan->showProgress = false;
  plan->useIdentity = true;
  plan->recordDigests = true;
  runStep(&run, RunPhase::plan, [&] { planItems(patch, &run.image, plan); });
  if (run.stopped && (run.stop.kind == StopKind::otherFile || run.stop.kind == StopKind::otherResult)) return true;
  return plannedWhole(run, "The patch on an image patched with the old revision");
}

// The entry of a file of the source image and its run's bytes.
bool originalFile(const std::string& imagePath, FileKey key, FileEntry* entry, std::vector<unsigned char>* run) {
  std::FILE* file = openFile(imagePath.c_str(), "rb");
  if (!file) return false;
  StagedImage image;
  stageImage(&image, file, imagePath.c_str());
  FileTable table;
  bindTable(&table, &image, DATA_BASE_SECTOR);
  loadTable(&table, ROOT_TABLE_SECTOR);
  FileLookup lookup = findFileEntry(&table, key.first, key.second);
  bool found = lookup.found == FileFound::file;
  if (found) {
    *entry = table.entries[lookup.index];
    run->resize(std::size_t{entrySectors(*entry)} * SECTOR_SIZE);
    found =
        readStaged(&image, (std::uint64_t{entry->sector} + DATA_BASE_SECTOR) * SECTOR_SIZE, run->data(), run->size());
  }
  releaseTable(&table);
  releaseStagedImage(&image);
  std::fclose(file);
  return found;
}

// An item that puts a file back as the source image holds it: its run's bytes up to the last that
// is not zero (at least as many sectors as the file had), its size value and its flag. A data item
// keeps the aux it finds, so it cannot undo a link that gave the file another one (`oldAux`).
bool restoringItem(const std::string& imagePath, FileKey key, std::uint16_t oldAux, PatchItemSource* item) {
  FileEntry entry{};
  std::vector<unsigned char> run;
  if (!originalFile(imagePath, key, &entry, &run)) {
    printText(stderr, "The source image lacks the file %08X that the old revision changes. No patch written.\n",
              static_cast<unsigned>(key.second));
    return false;
  }
  std::size_t length = run.size();
  while (length > 0 && run[length - 1] == 0) --length;
  std::size_t fewest = (run.size() / SECTOR_SIZE - 1) * SECTOR_SIZE;  // as many sectors as before
  if (length < fewest) length = fewest;
  if (length == run.size()) {
    // A data item always leaves its last sector's end cleared: one that fills it cannot be made.
    printText(stderr,
              "The file %08X of the source image fills its last sector, so no item can put it back. No patch "
              "written.\n",
              static_cast<unsigned>(key.second));
    return false;
  }
  if (oldAux != entry.aux) {
    printText(stderr,
              "The file %08X takes another aux from a link in the old revision, so no item can put it back. No "
              "patch written.\n",
              static_cast<unsigned>(key.second));
    return false;
  }
  run.resize(length);
  *item = {key.second, key.first, 0, entry.size, (entry.blocks & ENTRY_FLAG) ? 1u : 0u, std::move(run), {}};
  return true;
}

// What the old revision leaves each file it changes with: its last item's result, in the order the
// files first come.
struct OldResults {
  std::map<FileKey, ItemOutcome> last;
  std::vector<FileKey> order;
};

bool planOld(const PatchBuffer& old, const IdentityOptions& options, OldResults* results) {
  RunPlan plan;
  std::string name = "The old revision " + options.upgradeFromPath;
  if (!planAgainstSource(old, options.sourceImagePath, name.c_str(), &plan, nullptr)) return false;
  for (const ItemOutcome& outcome : plan.outcomes) {
    FileKey key{outcome.archiveId, outcome.fileId};
    if (!results->last.count(key)) results->order.push_back(key);
    results->last[key] = outcome;
  }
  return true;
}

// A file the old revision changes and this one does not is put back as the source holds it.
bool addRestoringItems(const IdentityOptions& options, const OldResults& old, PatchSource* source) {
  std::map<FileKey, bool> touched;
  for (const PatchItemSource& item : source->items) touched[{item.archiveId, item.fileId}] = true;
  for (const FileKey& key : old.order) {
    if (touched.count(key)) continue;
    PatchItemSource item;
    if (!restoringItem(options.sourceImagePath, key, old.last.at(key).headAfter.aux, &item)) return false;
    source->items.push_back(std::move(item));
  }
  return true;
}

// The index of the last item for each file, in the plan's outcomes.
std::map<FileKey, std::size_t> lastItems(const RunPlan& plan) {
  std::map<FileKey, std::size_t> last;
  for (std::size_t k = 0; k < plan.outcomes.size(); ++k)
    last[{plan.outcomes[k].archiveId, plan.outcomes[k].fileId}] = k;
  return last;
}

// An image patched with the old revision must end as the source image does, the new patch run on it
// as it will run (`fromOld`: its identities judged, its skips taken): every file it changes ends the
// same, but for one left out there (it fits nowhere, which the run says).
bool upgradeEndsAsTheSource(const RunPlan& fromSource, const RunPlan& fromOld) {
  std::uint32_t otherwise = 0;
  bool found = fromOld.stopped;
  if (found) otherwise = fromOld.outcomes.back().fileId;
  std::map<FileKey, std::size_t> last = lastItems(fromSource), lastOld = lastItems(fromOld);
  std::map<FileKey, bool> leftOut;
  for (const ItemOutcome& outcome : fromOld.outcomes)
    if (outcome.road == ItemRoad::overflow) leftOut[{outcome.archiveId, outcome.fileId}] = true;
  for (std::size_t k = 0; k < fromSource.outcomes.size() && !found; ++k) {
    const ItemOutcome& a = fromSource.outcomes[k];
    FileKey key{a.archiveId, a.fileId};
    if (last[key] != k || leftOut.count(key)) continue;
    found = a.after != fromOld.outcomes[lastOld[key]].after;
    otherwise = a.fileId;
  }
  if (!found) return true;
  printText(stderr,
            "The patch would leave the file %08X otherwise on an image patched with the old revision than on "
            "the source image. No patch written.\n",
            static_cast<unsigned>(otherwise));
  return false;
}

}  // namespace

int giveIdentities(const IdentityOptions& options, PatchSource* source, const PatchBuffer* laidOut,
                   const RunPlan* planned) {
  if (options.sourceImagePath.empty()) {
    // Without the original image only a data item's result is known, in algorithm 1 (its data say it:
    // the aux it keeps is the image's).
    for (PatchItemSource& item : source->items)
      if (item.linkId == 0)
        item.identity = {HAS_RESULT,
                         {},
                         dataFileDigest(item.data.data(), static_cast<std::uint32_t>(item.data.size()), item.entrySize),
                         {}};
    return TOOL_OK;
  }

  PatchBuffer old{};
  OldResults oldResults;
  bool upgrade = !options.upgradeFromPath.empty();
  if (upgrade) {
    int status = loadToolPatch(options.upgradeFromPath, &old);
    if (status != TOOL_OK) return status;
    if (!planOld(old, options, &oldResults) || !addRestoringItems(options, oldResults, source)) {
      releasePatch(&old);
      return TOOL_USER_ERROR;
    }
  }

  // The patch as it will be, planned against the source: each item's file before and after it, and
  // for an upgrade also against the source as the old revision leaves it.
  // A layout given is of the items as they were: one of its own once an upgrade added some.
  bool given = laidOut && static_cast<std::size_t>(patchItemCount(*laidOut)) == source->items.size();
  std::vector<unsigned char> bytes;
  if (!given) bytes = layOutPatch(*source);
  const PatchBuffer patch =
      given ? *laidOut : PatchBuffer{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  RunPlan own;
  // A plan made already (diff's, of the same layout and with digests) is not made again.
  bool reused =
      planned && given && !upgrade && planned->recordDigests && planned->outcomes.size() == source->items.size();
  if (!reused && !planAgainstSource(patch, options.sourceImagePath, "The patch", &own, &options)) {
    releasePatch(&old);
    return TOOL_USER_ERROR;
  }
  const RunPlan& plan = reused ? *planned : own;
  std::map<FileKey, bool> seen;
  for (std::size_t k = 0; k < source->items.size(); ++k) {
    PatchItemSource& item = source->items[k];
    FileKey key{item.archiveId, item.fileId};
    bool first = !seen[key];
    seen[key] = true;
    // An item whose result the source image decides gets no identity: it is applied as one without.
    // (On an image patched with the old revision it may be skipped instead: the upgrade's plan says.)
    item.identity = plannedIdentity(patchItem(patch, static_cast<std::int32_t>(k)), plan.outcomes[k]);
    if (item.identity.digests == 0) continue;
    auto last = oldResults.last.find(key);
    if (last != oldResults.last.end() && first) {
      // The first item for a file the old revision changed also takes the image that revision left.
      item.identity.digests |= HAS_PREVIOUS;
      item.identity.previous = last->second.after;
    }
  }
  if (!upgrade) return TOOL_OK;
  // The upgrade judged as it will run: the patch with its identities, on the old revision's image.
  std::vector<unsigned char> judged = layOutPatch(*source);
  RunPlan fromOld;
  bool ends = planAfterOld(old, PatchBuffer{judged.data(), static_cast<std::int32_t>(judged.size()), nullptr},
                           options.sourceImagePath, &fromOld) &&
              upgradeEndsAsTheSource(plan, fromOld);
  releasePatch(&old);
  return ends ? TOOL_OK : TOOL_USER_ERROR;
}
