// The free-region list, the pool, and the placement of moved files.
#include "apply/free_space.h"

#include <cstdlib>

#include "disc/disc_layout.h"
#include "image/image_sectors.h"

namespace {

// What a leaf without a region holds: less than any count asked for.
constexpr std::int32_t NO_REGION = INT32_MIN;
constexpr std::uint32_t FIRST_LEAVES = 64;

// Sets region i's count in the tree and the larger counts above it.
void setLeaf(FreeRegionList* list, std::uint32_t i, std::int32_t sectorCount) {
  std::uint32_t node = list->leaves + i;
  list->largest[node] = sectorCount;
  for (node /= 2; node >= 1; node /= 2) {
    std::int32_t left = list->largest[2 * node], right = list->largest[2 * node + 1];
    list->largest[node] = left > right ? left : right;
  }
}

// Doubles the tree's width, keeping its regions. False without the memory.
bool widenIndex(FreeRegionList* list) {
  std::uint32_t leaves = list->leaves ? 2 * list->leaves : FIRST_LEAVES;
  if (leaves <= list->leaves) return false;  // the order would run past 32 bits
  auto* largest = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t) * 2 * std::size_t{leaves}));
  auto* byOrder = static_cast<FreeRegion**>(std::malloc(sizeof(FreeRegion*) * std::size_t{leaves}));
  if (!largest || !byOrder) {
    std::free(largest);
    std::free(byOrder);
    return false;
  }
  for (std::uint32_t i = 0; i < leaves; ++i) {
    byOrder[i] = i < list->count ? list->byOrder[i] : nullptr;
    largest[leaves + i] = i < list->count ? byOrder[i]->sectorCount : NO_REGION;
  }
  for (std::uint32_t node = leaves - 1; node >= 1; --node)
    largest[node] = largest[2 * node] > largest[2 * node + 1] ? largest[2 * node] : largest[2 * node + 1];
  std::free(list->largest);
  std::free(list->byOrder);
  list->largest = largest;
  list->byOrder = byOrder;
  list->leaves = leaves;
  return true;
}

}  // namespace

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
  std::free(list->largest);
  std::free(list->byOrder);
  list->largest = nullptr;
  list->byOrder = nullptr;
  list->count = 0;
  list->leaves = 0;
}

void addFreeRegion(FreeRegionList* list, std::uint32_t firstSector, std::int32_t sectorCount) {
  FreeRegion* sentinel = list->sentinel;
  auto* fresh = static_cast<FreeRegion*>(std::calloc(1, sizeof(FreeRegion)));
  if (!sentinel || !fresh || (list->count == list->leaves && !widenIndex(list))) {
    std::free(fresh);
    return;
  }
  sentinel->firstSector = firstSector;
  sentinel->sectorCount = sectorCount;
  sentinel->next = fresh;
  sentinel->order = list->count;
  list->byOrder[list->count] = sentinel;
  setLeaf(list, list->count, sectorCount);
  ++list->count;
  list->sentinel = fresh;
}

FreeRegion* firstFittingRegion(const FreeRegionList& list, std::int32_t sectors) {
  if (list.count == 0 || list.largest[1] < sectors) return nullptr;
  // Down from the root, to the left child whenever it holds a region that fits: the first in order.
  std::uint32_t node = 1;
  while (node < list.leaves) node = list.largest[2 * node] >= sectors ? 2 * node : 2 * node + 1;
  std::uint32_t i = node - list.leaves;
  return i < list.count ? list.byOrder[i] : nullptr;
}

void takeFromRegion(FreeRegionList* list, FreeRegion* region, std::uint32_t sectors) {
  region->firstSector += sectors;
  region->sectorCount -= static_cast<std::int32_t>(sectors);
  setLeaf(list, region->order, region->sectorCount);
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
  bool setFlag = itemSetsEntryFlag(file.flag, true);
  const FileEntry& entry = table->entries[file.entryIndex];
  if (!file.oldRunShared) addFreeRegion(list, entry.sector, static_cast<std::int32_t>(entrySectors(entry)));

  if (FreeRegion* region = file.room.region) {
    // A shared old run must keep its bytes for the other entries, so it is not cleared again.
    if (file.oldRunShared)
      placeFile(table, file.entryIndex, file.data, file.dataLength, region->firstSector, file.entrySize, setFlag);
    else
      replaceFile(table, file.entryIndex, file.data, file.dataLength, region->firstSector, file.entrySize, setFlag);
    takeFromRegion(list, region, sectors);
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
