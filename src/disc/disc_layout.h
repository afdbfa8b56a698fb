// The disc image's numbers: its sectors, where the root table lies, where file data are counted from,
// the blocks word of a file entry, and the pool file of spare sectors. The lowest layer that needs
// them, the patch's (a file's digest, an item's data limit, the pool it may not name), lies below the
// image's, so they are written here, below both; every layer takes them from here.
#pragma once
#include <cstdint>

// The image is a run of SECTOR_SIZE-byte sectors: absolute sector n begins at byte n * SECTOR_SIZE.
// Byte offsets are always worked out in 64 bits.
//
//   sectors 0 .. 1839          the disc's own; no run reads or writes them (an undo journal tells its
//                              image by them)
//   sector 1840                ROOT_TABLE_SECTOR: the root table, its u32 entry count at byte 3768320
//                              and its entries from byte 3768324 on (table layout: image/file_table.h)
//   sector 671693 and on       DATA_BASE_SECTOR is relative sector 0: the sectors of file entries and
//                              of the free-space bookkeeping count from it
//
// Table positions are absolute sectors. An internal archive is a root-table file whose table lies
// at the first sector of its run, DATA_BASE_SECTOR + its entry's sector.
// The pool is the first root-table entry with the id POOL_FILE_ID: a run of spare sectors that the
// patcher hands out from its front (apply/free_space.h).
inline constexpr std::uint32_t SECTOR_SIZE = 2048;
inline constexpr std::uint32_t ROOT_TABLE_SECTOR = 1840;
inline constexpr std::uint32_t DATA_BASE_SECTOR = 671693;
inline constexpr std::uint32_t POOL_FILE_ID = 0x10303F6F;

// A file entry's blocks word (its entry's layout: image/file_table.h): bits 0..13 the sectors of its
// run less one, bit 14 ENTRY_FLAG, bit 15 always written 0.
inline constexpr std::uint16_t BLOCKS_MASK = 0x3FFF;
inline constexpr std::uint16_t ENTRY_FLAG = 0x4000;
