// The free-region list, the pool, and the placement of moved files.
#include "apply/free_space.h"

#include <cstdlib>

#include "image/disc_layout.h"
#include "image/image_sectors.h"

void initFreeRegionList(FreeRegionList* list) {
  list->head = static_cast<FreeRegion*>(std::calloc(1, sizeof(FreeRegion)));
  list->sentinel = list->head;
}

void releaseFreeRegionList(FreeRegionList* list) {
  while (list->head) {
    FreeRegion* next = list->head->next;
    std::free(list->head);
    list->head = next;
  }
  list->sentinel = nullptr;
}

void addFreeRegion(FreeRegionList* list, std::uint32_t firstSector, std::int32_t sectorCount) {
  FreeRegion* sentinel = list->sentinel;
  auto* fresh = static_cast<FreeRegion*>(std::calloc(1, sizeof(FreeRegion)));
  if (!sentinel || !fresh) {
    std::free(fresh);
    return;
  }
  sentinel->firstSector = firstSector;
  sentinel->sectorCount = sectorCount;
  sentinel->next = fresh;
  list->sentinel = fresh;
}

FreeRegion* firstFittingRegion(const FreeRegionList& list, std::int32_t sectors) {
  for (FreeRegion* region = list.head; region && region->next; region = region->next)
    if (region->sectorCount >= sectors) return region;
  return nullptr;
}

std::uint32_t preparePool(FileTable* table) {
  std::uint32_t poolIndex = findEntry(*table, POOL_FILE_ID);
  if (poolIndex == table->count) return NO_POOL;
  const FileEntry& pool = table->entries[poolIndex];
  clearSectors(table->image, std::uint64_t{pool.sector} + table->dataBase, entrySectors(pool) * SECTOR_SIZE);
  return poolIndex;
}

Placement findRoom(FileTable* table, const FreeRegionList& list, std::uint32_t poolIndex, std::uint32_t sectors,
                   std::uint32_t currentTableSector) {
  if (FreeRegion* region = firstFittingRegion(list, static_cast<std::int32_t>(sectors))) return {region, false};
  if (poolIndex == NO_POOL) return {};
  if (table->sector != ROOT_TABLE_SECTOR) loadTable(table, ROOT_TABLE_SECTOR);
  // The pool must keep one sector after giving `sectors` away.
  bool fits = sectors < entrySectors(table->entries[poolIndex]);
  if (fits && currentTableSector != ROOT_TABLE_SECTOR) loadTable(table, currentTableSector);
  return {nullptr, fits};
}

void placeMovedFile(FileTable* table, FreeRegionList* list, std::uint32_t poolIndex, const MovedFile& file) {
  std::uint32_t sectors = blocksValue(file.dataLength) + 1;
  // A file that moves gets the entry's flag for flag 1 and 2 alike; in place only flag 1 sets it.
  bool setFlag = file.flag != 0;
  const FileEntry& entry = table->entries[file.entryIndex];
  if (!file.oldRunShared) addFreeRegion(list, entry.sector, static_cast<std::int32_t>(entrySectors(entry)));

  if (FreeRegion* region = file.room.region) {
    // A shared old run must keep its bytes for the other entries, so it is not cleared again.
    if (file.oldRunShared)
      placeFile(table, file.entryIndex, file.data, file.dataLength, region->firstSector, file.entrySize, setFlag);
    else
      replaceFile(table, file.entryIndex, file.data, file.dataLength, region->firstSector, file.entrySize, setFlag);
    region->firstSector += sectors;
    region->sectorCount -= static_cast<std::int32_t>(sectors);
    return;
  }

  loadTable(table, ROOT_TABLE_SECTOR);
  std::uint32_t poolStart = table->entries[poolIndex].sector;
  loadTable(table, file.currentTableSector);
  // The pool's sectors were cleared when the run began.
  placeFile(table, file.entryIndex, file.data, file.dataLength, poolStart, file.entrySize, setFlag);
  loadTable(table, ROOT_TABLE_SECTOR);
  FileEntry pool = table->entries[poolIndex];
  pool.sector += sectors;
  // The count shrinks; flag bits of the word stay as they were.
  pool.blocks = static_cast<std::uint16_t>((pool.blocks & ~BLOCKS_MASK) | ((pool.blocks & BLOCKS_MASK) - sectors));
  pool.size = 0;
  setEntry(table, poolIndex, pool);
  storeTable(table);
}
