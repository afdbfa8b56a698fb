// The road of one item: find its table and entry, then link the entry or write the item's data.
#include "apply/item_apply.h"

#include <cstdlib>

#include "apply/free_space.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "image/undo_journal.h"

namespace {

struct Run {
  FileTable table;
  FreeRegionList regions;
  std::uint32_t poolIndex = NO_POOL;
  std::int32_t notWritten = 0;
};

// A missing archive or file: the run stops before anything of it reached the disc.
[[noreturn]] void stopAtItem(const char* format, std::uint32_t id, std::int32_t itemIndex) {
  std::printf(format, static_cast<unsigned>(id), itemIndex);
  haltWithNotice();
}

void linkEntry(FileTable* table, std::uint32_t e, std::uint32_t linkId) {
  for (std::uint32_t k = 0; k < table->count; ++k) {
    if (table->entries[k].id != linkId) continue;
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
    replaceFile(table, e, data, item.dataLength, oldSector, item.entrySize, item.flag == 1);
    if (newBlocks < oldBlocks)
      addFreeRegion(&run->regions, oldSector + newBlocks + 1, static_cast<std::int32_t>(oldBlocks - newBlocks));
    return;
  }

  // The file moves. Nothing is cleared before it is known where it goes, so a file that fits
  // nowhere keeps its old bytes and its entry.
  Placement room = findRoom(table, run->regions, run->poolIndex, newBlocks + 1, tableSector);
  if (!room.region && !room.pool) {
    std::printf("%s", OVERFLOW_MESSAGE);
    ++run->notWritten;
    return;
  }
  if (!shared) clearSectors(table->image, oldRunStart, (oldBlocks + 1) * SECTOR_SIZE);
  placeMovedFile(table, &run->regions, run->poolIndex,
                 {e, data, item.dataLength, item.entrySize, item.flag, tableSector, room, shared});
}

void applyItem(Run* run, const PatchBuffer& patch, std::int32_t i, std::int32_t itemCount) {
  std::printf(PROGRESS_TEXT, i + 1, itemCount);
  std::fflush(stdout);
  FileTable* table = &run->table;
  PatchItem item = patchItem(patch, i);
  std::uint32_t tableSector = ROOT_TABLE_SECTOR;
  if (item.archiveId != 0) {
    std::uint32_t archive = findEntry(*table, item.archiveId);
    if (archive == table->count) stopAtItem(ARCHIVE_MISSING, item.archiveId, i);
    // An archive whose table would lie beyond the 32-bit sectors of the image is not read at all:
    // a wrapped sum would name some other sector as its table.
    std::uint64_t archiveTable = std::uint64_t{table->entries[archive].sector} + DATA_BASE_SECTOR;
    if (archiveTable > UINT32_MAX) stopOnTableRead(archiveTable);
    tableSector = static_cast<std::uint32_t>(archiveTable);
    loadTable(table, tableSector);
  }
  std::uint32_t e = findEntry(*table, item.fileId);
  if (e == table->count) stopAtItem(FILE_MISSING, item.fileId, i);
  if (item.linkId != 0)
    linkEntry(table, e, item.linkId);
  else
    writeItemData(run, e, item, patchItemData(patch, item), tableSector);
  if (item.archiveId != 0) loadTable(table, ROOT_TABLE_SECTOR);
}

}  // namespace

std::int32_t planItems(const PatchBuffer& patch, StagedImage* image) {
  Run run;
  bindTable(&run.table, image, DATA_BASE_SECTOR);
  loadTable(&run.table, ROOT_TABLE_SECTOR);
  std::int32_t itemCount = patchItemCount(patch);
  initFreeRegionList(&run.regions);
  run.poolIndex = preparePool(&run.table);
  for (std::int32_t i = 0; i < itemCount; ++i) applyItem(&run, patch, i, itemCount);
  releaseFreeRegionList(&run.regions);
  releaseTable(&run.table);
  return run.notWritten;
}

std::int32_t applyItems(const PatchBuffer& patch, std::FILE* image, const char* imagePath) {
  StagedImage staged;
  stageImage(&staged, image, imagePath);
  std::int32_t notWritten = planItems(patch, &staged);
  // Success must mean the data are on the disc; the image stays open for the caller.
  commitStagedImage(&staged, CommitOptions{});
  releaseStagedImage(&staged);
  return notWritten;
}
