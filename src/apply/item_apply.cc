// The road of one item: find its table and entry, then link the entry or write the item's data.
#include "apply/item_apply.h"

#include <cstdlib>
#include <unordered_map>

#include "apply/free_space.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "platform/platform.h"

namespace {

std::uint64_t fileKey(std::uint32_t archiveId, std::uint32_t fileId) { return std::uint64_t{archiveId} << 32 | fileId; }

// What the run knows of each item before it begins: its identity and how it stands to the items
// after it for its file.
struct ItemPlan {
  ItemIdentity identity;
  std::uint32_t archiveId = 0;  // where its file is listed (0: the root table)
  std::int32_t next = -1;       // the next item for the same file, or -1
  bool readBeforeNext = false;  // a link from the file comes before that item (or the end)
};

struct Run {
  FileTable table;
  FreeRegionList regions;
  std::uint32_t poolIndex = NO_POOL;
  RunPlan* plan;
  std::vector<ItemPlan> items;                                       // empty when identities are not used
  std::unordered_multimap<std::uint64_t, const LaterResult*> later;  // the plan's laterResults, by file
  Run() { initFreeRegionList(&regions); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    releaseFreeRegionList(&regions);
    releaseTable(&table);
  }
};

void noteRoad(Run* run, ItemRoad road, std::uint64_t where) {
  run->plan->outcomes.back().road = road;
  run->plan->outcomes.back().where = where;
}

// A missing archive or file: the run stops before anything of it reached the disc.
[[noreturn]] void stopAtItem(Run* run, ItemRoad road, StopKind kind, const char* format, std::uint32_t id,
                             std::int32_t itemIndex) {
  noteRoad(run, road, 0);
  stopRun(kind, format, static_cast<unsigned>(id), itemIndex);
}

// A file's digest as the run sees it; false when its run lies outside the image. A read that the
// system refuses is no answer about the file: the run stops with the read's cause.
bool digestOf(const FileTable& table, const FileEntry& entry, std::uint8_t algorithm, FileDigest* digest) {
  if (entryDigest(table, entry, algorithm, digest)) return true;
  if (table.image->readFaulted)
    stopRun(StopKind::imageUnreadable, IMAGE_READ_CAUSE, readFailureCause(table.image->readError).c_str());
  return false;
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
    replaceFile(table, e, data, item.dataLength, oldSector, item.entrySize, itemSetsEntryFlag(item.flag, false));
    if (newBlocks < oldBlocks)
      addFreeRegion(&run->regions, oldSector + newBlocks + 1, static_cast<std::int32_t>(oldBlocks - newBlocks));
    noteRoad(run, ItemRoad::inPlace, oldSector);
    return;
  }

  // The file moves. Nothing is cleared before it is known where it goes, so a file that fits
  // nowhere keeps its old bytes and its entry.
  Placement room = findRoom(table, run->regions, run->poolIndex, newBlocks + 1, tableSector);
  if (!room.region && !room.pool) {
    printText(table->image->messages, "%s", OVERFLOW_MESSAGE);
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

// A file's digest in each algorithm, made once it is asked for.
struct DigestNow {
  const FileTable& table;
  const FileEntry& entry;
  bool made[3] = {}, known[3] = {};
  FileDigest digest[3] = {};
  bool equals(std::uint8_t algorithm, const FileDigest& expected) {
    if (!made[algorithm]) known[algorithm] = digestOf(table, entry, algorithm, &digest[algorithm]);
    made[algorithm] = true;
    return known[algorithm] && digest[algorithm] == expected;
  }
};

bool holdsResult(DigestNow* now, const ItemIdentity& identity) {
  return (identity.digests & HAS_RESULT) && now->equals(identity.algorithm, identity.result);
}

struct Judgement {
  IdentityState state = IdentityState::unchecked;
  bool skip = false;
};

// How the file of item i stands to its identity, from its digest as the run sees it (an earlier item
// of the run counts). A file whose run cannot be read matches nothing. A skip leaves the file as the
// next item for it finds it anyway, so no later item gets another input than on the patch's source.
Judgement judgeIdentity(const Run& run, std::int32_t i, const FileEntry& entry) {
  const ItemPlan& item = run.items[i];
  const ItemIdentity& identity = item.identity;
  DigestNow now{run.table, entry};
  if (holdsResult(&now, identity)) return {IdentityState::applied, true};
  if (item.next >= 0 && holdsResult(&now, run.items[item.next].identity))
    return {IdentityState::applied, !item.readBeforeNext};
  if ((identity.digests & HAS_SOURCE) && now.equals(identity.algorithm, identity.source))
    return {IdentityState::matches};
  if ((identity.digests & HAS_PREVIOUS) && now.equals(identity.algorithm, identity.previous))
    return {IdentityState::previous};
  // A later item's result: the patch knows this state, and the item goes on from it.
  for (std::int32_t k = item.next; k >= 0; k = run.items[k].next)
    if (holdsResult(&now, run.items[k].identity)) return {IdentityState::applied};
  // What a patch after this one in the run leaves the file as: the stack was applied there already.
  auto [from, to] = run.later.equal_range(fileKey(item.archiveId, entry.id));
  for (auto it = from; it != to; ++it)
    if (now.equals(it->second->algorithm, it->second->result)) return {IdentityState::applied, true};
  return {identity.digests & HAS_SOURCE ? IdentityState::differs : IdentityState::unchecked};
}

// Each item's identity, and which item comes next for its file and whether a link reads it first.
void planIdentities(const PatchBuffer& patch, std::int32_t itemCount, std::vector<ItemPlan>* items) {
  if (itemCount <= 0) return;
  items->resize(static_cast<std::size_t>(itemCount));
  std::unordered_map<std::uint64_t, std::int32_t> last;
  for (std::int32_t k = 0; k < itemCount; ++k) {
    PatchItem item = patchItem(patch, k);
    (*items)[k].identity = patchItemIdentity(patch, k);
    (*items)[k].archiveId = item.archiveId;
    if (item.linkId != 0) {
      auto target = last.find(fileKey(item.archiveId, item.linkId));
      if (target != last.end()) (*items)[target->second].readBeforeNext = true;
    }
    auto [before, first] = last.try_emplace(fileKey(item.archiveId, item.fileId), k);
    if (!first) {
      (*items)[before->second].next = k;
      before->second = k;
    }
  }
}

// The file is not as the item's identity says (before or after the item): the run stops there.
[[noreturn]] void stopOnFile(Run* run, const PatchItem& item, ItemRoad road, const char* rootFormat,
                             const char* archiveFormat) {
  noteRoad(run, road, 0);
  StopKind kind = road == ItemRoad::otherFile ? StopKind::otherFile : StopKind::otherResult;
  if (item.archiveId == 0) stopRun(kind, rootFormat, static_cast<unsigned>(item.fileId));
  stopRun(kind, archiveFormat, static_cast<unsigned>(item.fileId), static_cast<unsigned>(item.archiveId));
}

FileHead headOf(const FileEntry& entry) { return {entry.size, entry.blocks, entry.aux}; }

ImageExtent runOf(const FileTable& table, const FileEntry& entry) {
  return {dataOffset(std::uint64_t{entry.sector} + table.dataBase), std::uint64_t{entrySectors(entry)} * SECTOR_SIZE};
}

void applyItem(Run* run, const PatchBuffer& patch, std::int32_t i, std::int32_t itemCount) {
  if (run->plan->showProgress) {
    std::FILE* messages = run->table.image->messages;
    printText(messages, PROGRESS_TEXT, i + 1, itemCount);
    if (messages) std::fflush(messages);
  }
  FileTable* table = &run->table;
  PatchItem item = patchItem(patch, i);
  run->plan->outcomes.push_back({i, item.fileId, item.archiveId, ItemRoad::inPlace, 0});
  ItemOutcome& outcome = run->plan->outcomes.back();
  // Until an archive's table is read, the road is its table, whose sector the look-up notes.
  if (item.archiveId != 0) outcome.road = ItemRoad::unreadableTable;
  FileLookup found = findFileEntry(table, item.archiveId, item.fileId, &outcome.where);
  if (found.found == FileFound::missingArchive)
    stopAtItem(run, ItemRoad::missingArchive, StopKind::missingArchive, ARCHIVE_MISSING, item.archiveId, i);
  if (found.found == FileFound::tableOutOfReach) stopOnTableRead(found.tableSector);
  if (found.found == FileFound::missingFile)
    stopAtItem(run, ItemRoad::missingFile, StopKind::missingFile, FILE_MISSING, item.fileId, i);
  const std::uint32_t tableSector = static_cast<std::uint32_t>(found.tableSector);
  const std::uint32_t e = found.index;
  outcome.road = ItemRoad::inPlace;  // the table was read: a stop from here on is the item's own
  outcome.where = 0;
  outcome.entry = {entryOffset(tableSector, e), FILE_ENTRY_SIZE};
  outcome.runBefore = runOf(*table, table->entries[e]);
  if (run->plan->recordDigests) {
    digestOf(*table, table->entries[e], run->plan->digestAlgorithm, &outcome.before);
    outcome.headBefore = headOf(table->entries[e]);
  }
  const ItemIdentity identity = run->items.empty() ? ItemIdentity{} : run->items[i].identity;
  Judgement judged;
  if (identity.digests != 0) judged = judgeIdentity(*run, i, table->entries[e]);
  outcome.identity = judged.state;
  if (judged.state == IdentityState::differs)
    stopOnFile(run, item, ItemRoad::otherFile, FILE_DIFFERS, ARCHIVE_FILE_DIFFERS);
  if (judged.skip) {
    // Nothing is written and no entry changes.
    noteRoad(run, ItemRoad::alreadyApplied, 0);
    ++run->plan->alreadyApplied;
  } else if (item.linkId != 0) {
    noteRoad(run, ItemRoad::link, item.linkId);
    linkEntry(table, e, item.linkId);
  } else {
    writeItemData(run, e, item, patchItemData(patch, item), tableSector);
  }
  // The pool's road ends with the root table held.
  loadTable(table, tableSector);
  outcome.runAfter = runOf(*table, table->entries[e]);
  // Whatever the image, an item that was applied leaves what its result says, or nothing is written.
  bool applied = !judged.skip && outcome.road != ItemRoad::overflow;
  FileDigest after;
  if (applied && (identity.digests & HAS_RESULT) &&
      !(digestOf(*table, table->entries[e], identity.algorithm, &after) && after == identity.result))
    stopOnFile(run, item, ItemRoad::otherResult, RESULT_DIFFERS, ARCHIVE_RESULT_DIFFERS);
  if (run->plan->recordDigests) {
    digestOf(*table, table->entries[e], run->plan->digestAlgorithm, &outcome.after);
    outcome.headAfter = headOf(table->entries[e]);
  }
  if (item.archiveId != 0) loadTable(table, ROOT_TABLE_SECTOR);
}

}  // namespace

namespace {

void planWhole(Run* run, const PatchBuffer& patch, StagedImage* image, RunPlan* plan) {
  bindTable(&run->table, image, DATA_BASE_SECTOR);
  loadTable(&run->table, ROOT_TABLE_SECTOR);
  std::int32_t itemCount = patchItemCount(patch);
  run->poolIndex = preparePool(&run->table);
  plan->hasPool = run->poolIndex != NO_POOL;
  if (plan->hasPool) plan->poolSectorsBefore = entrySectors(run->table.entries[run->poolIndex]);
  plan->poolSectorsAfter = plan->poolSectorsBefore;
  if (plan->useIdentity) planIdentities(patch, itemCount, &run->items);
  for (const LaterResult& later : plan->laterResults)
    run->later.emplace(fileKey(later.archiveId, later.fileId), &later);
  for (std::int32_t i = 0; i < itemCount; ++i) applyItem(run, patch, i, itemCount);
  if (plan->hasPool) plan->poolSectorsAfter = entrySectors(run->table.entries[run->poolIndex]);
}

}  // namespace

void planItems(const PatchBuffer& patch, StagedImage* image, RunPlan* plan) {
  Run run;
  run.plan = plan;
  try {
    planWhole(&run, patch, image, plan);
  } catch (RunStop& stop) {
    // Each item's outcome is begun with it, so the last one is the item that stopped; its road is
    // the stop's unless it noted its own.
    if (!plan->outcomes.empty()) {
      ItemOutcome& last = plan->outcomes.back();
      stop.item = last.index;
      if (!itemRoadStops(last.road)) last.road = stopRoad(stop.kind);
    }
    plan->stopped = true;
    plan->stop = stop;
    plan->poolSectorsAfter = plan->poolSectorsBefore;
    throw;
  }
}

std::vector<ImageExtent> changedFiles(const RunPlan& plan) {
  std::vector<ImageExtent> files;
  files.reserve(plan.outcomes.size() * 3);
  for (const ItemOutcome& outcome : plan.outcomes) {
    if (!itemRoadChangesFile(outcome.road)) continue;
    files.push_back(outcome.entry);
    files.push_back(outcome.runBefore);
    // A file that keeps its place has one run.
    if (outcome.runAfter.offset != outcome.runBefore.offset || outcome.runAfter.length != outcome.runBefore.length)
      files.push_back(outcome.runAfter);
  }
  return files;
}

AppliedRun applyItems(const PatchBuffer& patch, std::FILE* image, const char* imagePath,
                      void (*commitProgress)(void* context, std::uint64_t written, std::uint64_t total),
                      CommitWriteHook noteWrite) {
  StagedImage staged;
  stageImage(&staged, image, imagePath);
  RunPlan plan;
  planItems(patch, &staged, &plan);
  // Success must mean the data are on the disc; the image stays open for the caller.
  CommitOptions commit;
  commit.progress = commitProgress;
  commit.noteWrite = noteWrite;
  commit.files = changedFiles(plan);
  CommitMeasure written = commitStagedImage(&staged, commit);
  releaseStagedImage(&staged);
  return {plan.notWritten, plan.alreadyApplied, written.ranges == 0};
}

const char* itemRoadName(ItemRoad road) {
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
    case ItemRoad::cutShort: return "cut short";
    case ItemRoad::unreadableImage: return "unreadable image";
    case ItemRoad::unwritableImage: return "unwritable image";
  }
  return "?";
}

bool itemRoadStops(ItemRoad road) {
  switch (road) {
    case ItemRoad::inPlace:
    case ItemRoad::region:
    case ItemRoad::pool:
    case ItemRoad::link:
    case ItemRoad::overflow:
    case ItemRoad::alreadyApplied: return false;
    case ItemRoad::otherFile:
    case ItemRoad::otherResult:
    case ItemRoad::missingArchive:
    case ItemRoad::missingFile:
    case ItemRoad::unreadableTable:
    case ItemRoad::cutShort:
    case ItemRoad::unreadableImage:
    case ItemRoad::unwritableImage: return true;
  }
  return true;
}

RoadWhere itemRoadWhere(ItemRoad road) {
  switch (road) {
    case ItemRoad::region:
    case ItemRoad::pool:
    case ItemRoad::unreadableTable: return RoadWhere::sector;
    case ItemRoad::link: return RoadWhere::target;
    case ItemRoad::inPlace:
    case ItemRoad::overflow:
    case ItemRoad::alreadyApplied:
    case ItemRoad::otherFile:
    case ItemRoad::otherResult:
    case ItemRoad::missingArchive:
    case ItemRoad::missingFile:
    case ItemRoad::cutShort:
    case ItemRoad::unreadableImage:
    case ItemRoad::unwritableImage: return RoadWhere::nothing;
  }
  return RoadWhere::nothing;
}

bool itemRoadChangesFile(ItemRoad road) {
  switch (road) {
    case ItemRoad::inPlace:
    case ItemRoad::region:
    case ItemRoad::pool:
    case ItemRoad::link: return true;
    case ItemRoad::overflow:
    case ItemRoad::alreadyApplied:
    case ItemRoad::otherFile:
    case ItemRoad::otherResult:
    case ItemRoad::missingArchive:
    case ItemRoad::missingFile:
    case ItemRoad::unreadableTable:
    case ItemRoad::cutShort:
    case ItemRoad::unreadableImage:
    case ItemRoad::unwritableImage: return false;
  }
  return false;
}

ItemRoad stopRoad(StopKind kind) {
  switch (kind) {
    case StopKind::missingArchive: return ItemRoad::missingArchive;
    case StopKind::missingFile: return ItemRoad::missingFile;
    case StopKind::otherFile: return ItemRoad::otherFile;
    case StopKind::otherResult: return ItemRoad::otherResult;
    case StopKind::tableUnreadable: return ItemRoad::unreadableTable;
    case StopKind::imageCutShort: return ItemRoad::cutShort;
    case StopKind::imageUnwritable: return ItemRoad::unwritableImage;
    // The rest do not come in a plan; a read of the image is their nearest.
    case StopKind::imageUnreadable:
    case StopKind::stackConflict:
    case StopKind::imageInUse:
    case StopKind::journalNotOurs:
    case StopKind::journalMismatch:
    case StopKind::journalUnreadable:
    case StopKind::journalUnwritable:
    case StopKind::undoFileUnwritable:
    case StopKind::journalRemovalUnsynced: return ItemRoad::unreadableImage;
  }
  return ItemRoad::unreadableImage;
}

const char* identityStateName(IdentityState state) {
  switch (state) {
    case IdentityState::matches: return "matches";
    case IdentityState::applied: return "applied";
    case IdentityState::previous: return "previous";
    case IdentityState::differs: return "differs";
    case IdentityState::unchecked: return "unchecked";
  }
  return "?";
}

bool itemResultIsCertain(const PatchItem& item, const FileHead& before) {
  if (item.linkId != 0 || itemSetsEntryFlag(item.flag, true) == itemSetsEntryFlag(item.flag, false)) return true;
  return item.dataLength / SECTOR_SIZE > (before.blocks & BLOCKS_MASK);
}

ItemIdentity plannedIdentity(const PatchItem& item, const ItemOutcome& outcome) {
  if (!itemResultIsCertain(item, outcome.headBefore)) return {};
  return {HAS_SOURCE | HAS_RESULT, outcome.before, outcome.after, {}, IDENTITY_XXH3_128_ENTRY};
}
