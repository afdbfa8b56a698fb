// The road of one item: find its table and entry, then link the entry or write the item's data.
#include "apply/item_apply.h"

#include <cstdlib>
#include <unordered_map>

#include "apply/free_space.h"
#include "halt/halt.h"
#include "image/disc_layout.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "image/commit.h"
#include "image/undo_journal.h"

// The patch's check refuses items that name the pool by an id of its own; it must be the disc's.
static_assert(PATCH_POOL_FILE_ID == POOL_FILE_ID, "the patch check and the disc name different pools");

namespace {

// The result digests of the items for one file (archive and id), in patch order.
using ResultsByFile = std::unordered_map<std::uint64_t, std::vector<std::pair<std::int32_t, FileDigest>>>;

std::uint64_t fileKey(const PatchItem& item) { return std::uint64_t{item.archiveId} << 32 | item.fileId; }

struct Run {
  FileTable table;
  FreeRegionList regions;
  std::uint32_t poolIndex = NO_POOL;
  RunPlan* plan;
  ResultsByFile results;
  // Also when a stop unwinds the run: the fuzz target's throws (the patcher's idles, vt2tool's exits).
  ~Run() { releaseFreeRegionList(&regions); }
};

void noteRoad(Run* run, ItemRoad road, std::uint64_t where) {
  run->plan->outcomes.back().road = road;
  run->plan->outcomes.back().where = where;
}

// A missing archive or file: the run stops before anything of it reached the disc.
[[noreturn]] void stopAtItem(Run* run, ItemRoad road, const char* format, std::uint32_t id, std::int32_t itemIndex) {
  noteRoad(run, road, 0);
  std::fprintf(messageStream(), format, static_cast<unsigned>(id), itemIndex);
  haltWithNotice();
}

// Every entry with the target's id is copied in turn, in table order, so the last one wins.
void linkEntry(FileTable* table, std::uint32_t e, std::uint32_t linkId) {
  for (std::uint32_t k = findEntry(*table, linkId); k < table->count; k = nextEntryWithId(*table, k)) {
    FileEntry entry = table->entries[e];
    const FileEntry& target = table->entries[k];
    entry.aux = target.aux;
    entry.blocks = target.blocks;
    entry.sector = target.sector;
    entry.size = target.size;
    setEntry(table, e, entry);
    storeTable(table);
  }
}

void writeItemData(Run* run, std::uint32_t e, const PatchItem& item, const unsigned char* data,
                   std::uint32_t tableSector) {
  FileTable* table = &run->table;
  std::uint32_t newBlocks = blocksValue(item.dataLength);  // below 0x4000: a checked patch holds no larger data
  std::uint32_t oldBlocks = table->entries[e].blocks & BLOCKS_MASK;
  std::uint32_t oldSector = table->entries[e].sector;
  std::uint64_t oldRunStart = std::uint64_t{oldSector} + table->dataBase;
  bool shared = entryRunIsShared(*table, e);

  if (!shared && newBlocks <= oldBlocks) {
    clearSectors(table->image, oldRunStart, (oldBlocks + 1) * SECTOR_SIZE);
    // In place only flag 1 sets the entry's flag; flag 2 sets it only for a file that moves.
    replaceFile(table, e, data, item.dataLength, oldSector, item.entrySize, item.flag == 1);
    if (newBlocks < oldBlocks)
      addFreeRegion(&run->regions, oldSector + newBlocks + 1, static_cast<std::int32_t>(oldBlocks - newBlocks));
    noteRoad(run, ItemRoad::inPlace, oldSector);
    return;
  }

  // The file moves. Nothing is cleared before it is known where it goes, so a file that fits
  // nowhere keeps its old bytes and its entry.
  Placement room = findRoom(table, run->regions, run->poolIndex, newBlocks + 1, tableSector);
  if (!room.region && !room.pool) {
    std::fprintf(messageStream(), "%s", OVERFLOW_MESSAGE);
    ++run->plan->notWritten;
    noteRoad(run, ItemRoad::overflow, 0);
    return;
  }
  if (!shared) clearSectors(table->image, oldRunStart, (oldBlocks + 1) * SECTOR_SIZE);
  if (room.region) noteRoad(run, ItemRoad::region, room.region->firstSector);
  placeMovedFile(table, &run->regions, run->poolIndex,
                 {e, data, item.dataLength, item.entrySize, item.flag, tableSector, room, shared});
  // From the pool, the root table is held: the pool's entry now begins right behind the file.
  if (room.pool) noteRoad(run, ItemRoad::pool, table->entries[run->poolIndex].sector - (newBlocks + 1));
}

// Whether the file already holds what item i, or a later item for the same file, leaves there.
bool holdsALaterResult(const Run& run, std::int32_t i, const PatchItem& item, const FileDigest& now) {
  auto it = run.results.find(fileKey(item));
  if (it == run.results.end()) return false;
  for (const auto& [k, result] : it->second)
    if (k >= i && result == now) return true;
  return false;
}

// How the file of item i stands to its identity, from its digest as the run sees it (an earlier item
// of the run counts). A file whose run cannot be read matches nothing.
IdentityState judgeIdentity(const Run& run, std::int32_t i, const PatchItem& item, const ItemIdentity& identity,
                            const FileEntry& entry) {
  FileDigest now;
  bool known = entryDigest(run.table, entry, &now);
  if (known && holdsALaterResult(run, i, item, now)) return IdentityState::applied;
  if (known && (identity.digests & HAS_SOURCE) && now == identity.source) return IdentityState::matches;
  if (known && (identity.digests & HAS_PREVIOUS) && now == identity.previous) return IdentityState::previous;
  return identity.digests & HAS_SOURCE ? IdentityState::differs : IdentityState::unchecked;
}

[[noreturn]] void stopOnOtherFile(Run* run, const PatchItem& item) {
  noteRoad(run, ItemRoad::otherFile, 0);
  if (item.archiveId == 0)
    std::fprintf(messageStream(), FILE_DIFFERS, static_cast<unsigned>(item.fileId));
  else
    std::fprintf(messageStream(), ARCHIVE_FILE_DIFFERS, static_cast<unsigned>(item.fileId),
                 static_cast<unsigned>(item.archiveId));
  haltWithNotice();
}

void applyItem(Run* run, const PatchBuffer& patch, std::int32_t i, std::int32_t itemCount) {
  if (run->plan->showProgress) {
    std::fprintf(messageStream(), PROGRESS_TEXT, i + 1, itemCount);
    std::fflush(messageStream());
  }
  FileTable* table = &run->table;
  PatchItem item = patchItem(patch, i);
  run->plan->outcomes.push_back({i, item.fileId, item.archiveId, ItemRoad::inPlace, 0});
  std::uint32_t tableSector = ROOT_TABLE_SECTOR;
  if (item.archiveId != 0) {
    std::uint32_t archive = findEntry(*table, item.archiveId);
    if (archive == table->count) stopAtItem(run, ItemRoad::missingArchive, ARCHIVE_MISSING, item.archiveId, i);
    // An archive whose table would lie beyond the 32-bit sectors of the image is not read at all:
    // a wrapped sum would name some other sector as its table.
    std::uint64_t archiveTable = std::uint64_t{table->entries[archive].sector} + DATA_BASE_SECTOR;
    noteRoad(run, ItemRoad::unreadableTable, archiveTable);  // until the table is read
    if (archiveTable > UINT32_MAX) stopOnTableRead(archiveTable);
    tableSector = static_cast<std::uint32_t>(archiveTable);
    loadTable(table, tableSector);
  }
  std::uint32_t e = findEntry(*table, item.fileId);
  if (e == table->count) stopAtItem(run, ItemRoad::missingFile, FILE_MISSING, item.fileId, i);
  ItemOutcome& outcome = run->plan->outcomes.back();
  if (run->plan->recordDigests) entryDigest(*table, table->entries[e], &outcome.before);
  ItemIdentity identity = run->plan->useIdentity ? patchItemIdentity(patch, i) : ItemIdentity{};
  if (identity.digests != 0) outcome.identity = judgeIdentity(*run, i, item, identity, table->entries[e]);
  if (outcome.identity == IdentityState::differs) stopOnOtherFile(run, item);
  if (outcome.identity == IdentityState::applied) {
    // Nothing is written and no entry changes.
    noteRoad(run, ItemRoad::alreadyApplied, 0);
    ++run->plan->alreadyApplied;
  } else if (item.linkId != 0) {
    noteRoad(run, ItemRoad::link, item.linkId);
    linkEntry(table, e, item.linkId);
  } else {
    writeItemData(run, e, item, patchItemData(patch, item), tableSector);
  }
  if (run->plan->recordDigests) {
    // The pool's road ends with the root table held.
    loadTable(table, tableSector);
    entryDigest(*table, table->entries[e], &outcome.after);
  }
  if (item.archiveId != 0) loadTable(table, ROOT_TABLE_SECTOR);
}

}  // namespace

void planItems(const PatchBuffer& patch, StagedImage* image, RunPlan* plan) {
  Run run;
  run.plan = plan;
  bindTable(&run.table, image, DATA_BASE_SECTOR);
  loadTable(&run.table, ROOT_TABLE_SECTOR);
  std::int32_t itemCount = patchItemCount(patch);
  initFreeRegionList(&run.regions);
  run.poolIndex = preparePool(&run.table);
  plan->hasPool = run.poolIndex != NO_POOL;
  if (plan->hasPool) plan->poolSectorsBefore = entrySectors(run.table.entries[run.poolIndex]);
  for (std::int32_t k = 0; plan->useIdentity && k < itemCount; ++k) {
    ItemIdentity identity = patchItemIdentity(patch, k);
    if (identity.digests & HAS_RESULT) run.results[fileKey(patchItem(patch, k))].push_back({k, identity.result});
  }
  for (std::int32_t i = 0; i < itemCount; ++i) applyItem(&run, patch, i, itemCount);
  if (plan->hasPool) plan->poolSectorsAfter = entrySectors(run.table.entries[run.poolIndex]);
  releaseFreeRegionList(&run.regions);
  releaseTable(&run.table);
}

AppliedRun applyItems(const PatchBuffer& patch, std::FILE* image, const char* imagePath,
                      void (*commitProgress)(std::uint64_t written, std::uint64_t total)) {
  StagedImage staged;
  stageImage(&staged, image, imagePath);
  RunPlan plan;
  planItems(patch, &staged, &plan);
  // Success must mean the data are on the disc; the image stays open for the caller.
  CommitOptions commit;
  commit.progress = commitProgress;
  CommitMeasure written = commitStagedImage(&staged, commit);
  releaseStagedImage(&staged);
  return {plan.notWritten, plan.alreadyApplied, written.ranges == 0};
}
