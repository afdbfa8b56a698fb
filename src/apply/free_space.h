// Free space during a run: the list of sectors the run freed, the pool file of spare sectors in
// the root table, and placing a file that no longer fits its old run.
#pragma once
#include <cstdint>

#include "image/file_table.h"

// The pool: the first root-table entry with this id. Its sectors are handed out from the front;
// its entry always says what is left, so the pool's state carries over to the next run. It keeps
// at least one sector, because its 14-bit count cannot say zero.
inline constexpr std::uint32_t POOL_FILE_ID = 0x10303F6F;
inline constexpr std::uint32_t NO_POOL = UINT32_MAX;  // poolIndex when the root table has no pool
inline constexpr const char* OVERFLOW_MESSAGE = "  OVERFLOW ERROR: File not written\n";

// One run of free sectors, relative to the data base. Every sector of a region reads as zeros.
struct FreeRegion {
  std::uint32_t firstSector;
  std::int32_t sectorCount;
  FreeRegion* next;
};

// Regions in the order they were added, always ending in one empty sentinel. Regions only give
// sectors away from their front; none is removed, merged or split.
struct FreeRegionList {
  FreeRegion* head = nullptr;
};

// Where a moved file will go: a region, the pool, or nowhere (an overflow).
struct Placement {
  FreeRegion* region = nullptr;
  bool pool = false;
};

void initFreeRegionList(FreeRegionList* list);
void releaseFreeRegionList(FreeRegionList* list);
// Records a run at the tail. Without memory for the new sentinel the run is simply not offered.
void addFreeRegion(FreeRegionList* list, std::uint32_t firstSector, std::int32_t sectorCount);
// The first region, in list order, with at least `sectors` sectors; null when none has.
FreeRegion* firstFittingRegion(const FreeRegionList& list, std::int32_t sectors);
// With the root table held: finds the pool and clears its sectors. Gives poolIndex or NO_POOL.
std::uint32_t preparePool(FileTable* table);
// Decides, changing nothing, where a file of `sectors` sectors would go. May read the root table;
// when the pool takes the file, the table at `currentTableSector` is held again on return.
Placement findRoom(FileTable* table, const FreeRegionList& list, std::uint32_t poolIndex, std::uint32_t sectors,
                   std::uint32_t currentTableSector);
// Places a file at the room findRoom found, with the table at `currentTableSector` held. The old
// run (already cleared) is offered as a region unless another entry still reads it. Returns with
// that table held after a region, with the root table held after the pool.
void placeMovedFile(FileTable* table, FreeRegionList* list, std::uint32_t poolIndex, std::uint32_t entryIndex,
                    const unsigned char* data, std::uint32_t dataLength, std::uint32_t entrySize, std::uint32_t flag,
                    std::uint32_t currentTableSector, Placement room, bool oldRunShared);
