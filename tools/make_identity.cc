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
#include "halt/halt.h"
#include "image/disc_layout.h"
#include "image/file_table.h"
#include "image/staged_image.h"
#include "patch/patch_check.h"
#include "patch/patch_writer.h"
#include "platform/platform.h"
#include "tool.h"

namespace {

using FileKey = std::pair<std::uint32_t, std::uint32_t>;  // archive id (0: the root table), file id

const char* planName = "";  // what is being planned, for the stop's message

// A plan stops when the source lacks a file or an archive: the shared code printed which.
void stopThePlan() {
  std::fprintf(stderr, "%s does not apply to the source image. No patch written.\n", planName);
  std::fflush(nullptr);
  std::exit(TOOL_USER_ERROR);
}

// Plans `patch` against the source image, nothing written, with each item's digests around it.
bool planAgainstSource(const PatchBuffer& patch, const std::string& imagePath, const char* name, RunPlan* plan) {
  std::FILE* file = openFile(imagePath.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "Unable to open the source image %s: %s. No patch written.\n", imagePath.c_str(),
                 std::strerror(errno));
    return false;
  }
  StagedImage image;
  stageImage(&image, file, imagePath.c_str());
  plan->showProgress = false;
  plan->useIdentity = false;
  plan->recordDigests = true;
  planName = name;
  setMessageStream(stderr);
  toolStopHandler = stopThePlan;
  planItems(patch, &image, plan);
  toolStopHandler = nullptr;
  releaseStagedImage(&image);
  std::fclose(file);
  if (plan->notWritten > 0) {
    std::fprintf(stderr, "%s: %d file(s) would not fit in the source image. No patch written.\n", name,
                 static_cast<int>(plan->notWritten));
    return false;
  }
  return true;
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
  bool found = true;
  if (key.first != 0) {
    std::uint32_t archive = findEntry(table, key.first);
    found = archive < table.count && std::uint64_t{table.entries[archive].sector} + DATA_BASE_SECTOR <= UINT32_MAX;
    if (found) loadTable(&table, table.entries[archive].sector + DATA_BASE_SECTOR);
  }
  std::uint32_t index = found ? findEntry(table, key.second) : 0;
  found = found && index < table.count;
  if (found) {
    *entry = table.entries[index];
    run->resize(std::size_t{entrySectors(*entry)} * SECTOR_SIZE);
    found = readStaged(&image, std::uint64_t{entry->sector + DATA_BASE_SECTOR} * SECTOR_SIZE, run->data(), run->size());
  }
  releaseTable(&table);
  releaseStagedImage(&image);
  std::fclose(file);
  return found;
}

// An item that puts a file back as the source image holds it: its run's bytes up to the last that
// is not zero (at least as many sectors as the file had), its size value and its flag.
bool restoringItem(const std::string& imagePath, FileKey key, PatchItemSource* item) {
  FileEntry entry{};
  std::vector<unsigned char> run;
  if (!originalFile(imagePath, key, &entry, &run)) {
    std::fprintf(stderr, "The source image lacks the file %08X that the old revision changes. No patch written.\n",
                 static_cast<unsigned>(key.second));
    return false;
  }
  std::size_t length = run.size();
  while (length > 0 && run[length - 1] == 0) --length;
  std::size_t fewest = (run.size() / SECTOR_SIZE - 1) * SECTOR_SIZE;  // as many sectors as before
  if (length < fewest) length = fewest;
  if (length == run.size()) {
    // A data item always leaves its last sector's end cleared: one that fills it cannot be made.
    std::fprintf(stderr,
                 "The file %08X of the source image fills its last sector, so no item can put it back. No patch "
                 "written.\n",
                 static_cast<unsigned>(key.second));
    return false;
  }
  run.resize(length);
  *item = {key.second, key.first, 0, entry.size, (entry.blocks & ENTRY_FLAG) ? 1u : 0u, std::move(run), {}};
  return true;
}

}  // namespace

int giveIdentities(const IdentityOptions& options, PatchSource* source) {
  if (options.sourceImagePath.empty()) {
    // Without the original image only a data item's result is known: its data say it.
    for (PatchItemSource& item : source->items)
      if (item.linkId == 0)
        item.identity = {HAS_RESULT, {}, dataFileDigest(item.data.data(), static_cast<std::uint32_t>(item.data.size()), item.entrySize), {}};
    return TOOL_OK;
  }

  // What the old revision leaves each file it changes with: its last item's result.
  std::map<FileKey, FileDigest> oldResults;
  std::vector<FileKey> oldOrder;
  if (!options.upgradeFromPath.empty()) {
    PatchBuffer old;
    int status = loadToolPatch(options.upgradeFromPath, &old);
    if (status != TOOL_OK) return status;
    RunPlan plan;
    std::string name = "The old revision " + options.upgradeFromPath;
    bool planned = planAgainstSource(old, options.sourceImagePath, name.c_str(), &plan);
    for (std::size_t k = 0; planned && k < plan.outcomes.size(); ++k) {
      FileKey key{plan.outcomes[k].archiveId, plan.outcomes[k].fileId};
      if (!oldResults.count(key)) oldOrder.push_back(key);
      oldResults[key] = plan.outcomes[k].after;
    }
    releasePatch(&old);
    if (!planned) return TOOL_USER_ERROR;
    // A file the old revision changes and this one does not is put back as the source holds it.
    std::map<FileKey, bool> touched;
    for (const PatchItemSource& item : source->items) touched[{item.archiveId, item.fileId}] = true;
    for (const FileKey& key : oldOrder) {
      if (touched.count(key)) continue;
      PatchItemSource item;
      if (!restoringItem(options.sourceImagePath, key, &item)) return TOOL_USER_ERROR;
      source->items.push_back(std::move(item));
    }
  }

  // The patch as it will be, planned against the source: each item's file before and after it.
  std::vector<unsigned char> bytes = layOutPatch(*source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  RunPlan plan;
  if (!planAgainstSource(patch, options.sourceImagePath, "The patch", &plan)) return TOOL_USER_ERROR;
  std::map<FileKey, bool> seen;
  for (std::size_t k = 0; k < source->items.size(); ++k) {
    PatchItemSource& item = source->items[k];
    item.identity = {HAS_SOURCE | HAS_RESULT, plan.outcomes[k].before, plan.outcomes[k].after, {}};
    FileKey key{item.archiveId, item.fileId};
    auto old = oldResults.find(key);
    if (old != oldResults.end() && !seen[key]) {
      // The first item for a file the old revision changed also takes the image that revision left.
      item.identity.digests |= HAS_PREVIOUS;
      item.identity.previous = old->second;
    }
    seen[key] = true;
  }
  return TOOL_OK;
}
