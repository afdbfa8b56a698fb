// Free space during a run: the list of sectors the run freed, the pool file of spare sectors in
// the root table, and placing a file that no longer fits its old run.
#pragma once
#include <cstdint>

#include "disc/disc_layout.h"
#include "image/file_table.h"

// The pool: the first root-table entry with this id. Its sectors are handed out from the front;
// its entry always says what is left, so the pool's state carries over to the next run. It keeps
// at least one sector, because its 14-bit count cannot say zero.
inline constexpr std::uint32_t NO_POOL = UINT32_MAX;  // poolIndex when the root table has no pool
inline constexpr const char* OVERFLOW_MESSAGE = "  OVERFLOW ERROR: File not written\n";

// One run of free sectors, relative to the data base. Every sector of a region reads as zeros.
struct FreeRegion {
  std::uint32_t firstSector;
  std::int32_t sectorCount;
  FreeRegion* next;
  std::uint32_t order;  // its place in the order added, from 0
};

// Regions in the order they were added, always ending in one empty sentinel. Regions only give
// sectors away from their front (takeFromRegion); none is removed, merged or split.
// Beside the list, a max-tree over the regions in that order finds the first region with at least
// K sectors in log n steps, so a run of many items does not walk a list that grows with every item:
// leaf i holds the count of region i, every other node the larger count of its two children.
struct FreeRegionList {
  FreeRegion* head = nullptr;
  FreeRegion* sentinel = nullptr;   // the last record, where the next region goes
  std::uint32_t count = 0;          // regions added
  std::uint32_t leaves = 0;         // the tree's width, a power of two; 0 before the first region
  std::int32_t* largest = nullptr;  // 2 * leaves nodes: the root at 1, leaf i at leaves + i
  FreeRegion** byOrder = nullptr;   // leaves entries: region i at i
};

// Where a moved file will go: a region, the pool, or nowhere (an overflow).
struct Placement {
  FreeRegion* region = nullptr;
  bool pool = false;
};

void initFreeRegionList(FreeRegionList* list);
void releaseFreeRegionList(FreeRegionList* list);
// Records a run at the tail. Without memory for the new sentinel or the index the run is simply not
// offered.
void addFreeRegion(FreeRegionList* list, std::uint32_t firstSector, std::int32_t sectorCount);
// The first region, in list order, with at least `sectors` sectors; null when none has.
FreeRegion* firstFittingRegion(const FreeRegionList& list, std::int32_t sectors);
// Gives `sectors` sectors away from the region's front. The only way a region changes, so that the
// index keeps up.
void takeFromRegion(FreeRegionList* list, FreeRegion* region, std::uint32_t sectors);
// With the root table held: finds the pool and clears its sectors. Gives poolIndex or NO_POOL.
std::uint32_t preparePool(FileTable* table);
// Decides, changing nothing, where a file of `sectors` sectors would go. May read the root table;
// when the pool takes the file, the table at `currentTableSector` is held again on return.
Placement findRoom(FileTable* table, const FreeRegionList& list, std::uint32_t poolIndex, std::uint32_t sectors,
                   std::uint32_t currentTableSector);
// A file that no longer fits its old run, and the room findRoom found for it.
struct MovedFile {
  std::uint32_t entryIndex;
  const unsigned char* data;  // stays unchanged until the run is committed
  std::uint32_t dataLength;
  std::uint32_t entrySize;
  std::uint32_t flag;                // the item's flag word (itemSetsEntryFlag, for a file that moves)
  std::uint32_t currentTableSector;  // the table that lists the file
  Placement room;
  bool oldRunShared;  // another entry still reads the old run
};

// Places a moved file, with the table at its currentTableSector held. The old run (already
// cleared) is offered as a region unless another entry still reads it. Returns with that table held
// after a region, with the root table held after the pool.
void placeMovedFile(FileTable* table, FreeRegionList* list, std::uint32_t poolIndex, const MovedFile& file);
