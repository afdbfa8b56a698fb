// The patch container: the patch file's byte layout, its scrambling, loading and checking a patch,
// and reading its texts, lists and items in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "disc/disc_layout.h"

// Byte layout of a descrambled patch of L bytes. Numbers are little-endian (u32 unsigned, i32 signed);
// no offset needs to be aligned. Every block but the header is found through its offset only.
//
// PatchHeader, at 0:             0 magic "VT2P" | 4 u32 infoOffset | 8 u32 itemBlockOffset
//                                12 i32 revision | 16 author text, up to its zero byte
// PatchInfo, at infoOffset:      0 u32 changelogOffset | 4 u32 creditsOffset | 8 u32 otherInfoOffset
//                                (each counted from the start of the PatchInfo)
// StringList:                    0 i32 textCount n | 4 n x u32 textOffsets; text k begins at
//                                list + 4 + textOffsets[k] and runs up to its zero byte
// Item block, at itemBlockOffset: 0 i32 itemCount N | 4 N x 92-byte PatchItem records
// PatchItem:                     0 fileId | 4 dataOffset | 8 dataLength | 12 entrySize | 16 archiveId
//                                20 linkId | 24 flag (all u32) | 28 64 bytes never read
// Item data: dataLength bytes at dataOffset from the start of the patch (not read for a link item).
// A count of 0 or less means none.
//
// Identity block, in bytes 28..91 of a PatchItem. Patches made before it may hold anything there, so
// a block counts only when all of it holds; an item without one is applied exactly as before.
//   28 "VTI1" | 32 u8 algorithm, 1 or 2 (below) | 33 u8 digests present: bit 0 source, bit 1 result,
//   bit 2 previous (no other bit, at least one) | 34 u16 0 | 36 source digest | 52 result digest |
//   68 previous digest | 84 u32 0 | 88 u32 the low 32 bits of XXH3-64 over item bytes 0..87
// A digest is 16 bytes, little-endian, its low 64 bits first; one not present is all zeros. Source:
// the file as the patch expects to find it; result: as the item leaves it; previous: as an earlier
// revision of the patch left it. Every digest of a block is made with the block's algorithm.
// The digest of a file (an entry and its run), XXH3-128 with seed 0 over a head, then the whole run
// of the entry's (blocks & BLOCKS_MASK) + 1 sectors. The entry's id and sector are left out, so it does
// not depend on where the file lies.
//   algorithm 1: head u32 size | u32 sector count (blocks & BLOCKS_MASK) + 1
//   algorithm 2: head u32 size | u16 blocks, the whole word (sector count and flag) | u16 aux
// Algorithm 1 leaves the flag and aux out: a data item's result is known from the item alone (its
// data, then zeros to the end of its last sector, since a run is cleared before new data go in), and
// the patch check holds a data item's data to it. Algorithm 2 covers everything an item sets; a data
// item keeps the aux it finds, so its result is known only against an image.
//
// Seal, the last 16 bytes of every patch that make and diff write, after all of the above (the body):
//   0 magic "VT2SEAL1" | 8 u64 XXH3-64, seed 0, of the body: the descrambled bytes before the seal
// A patch whose last 16 bytes do not begin with the magic is unsealed, as every earlier patch is, and
// is checked as before. A sealed patch whose digest does not match is damaged, whatever byte changed;
// a damage of the magic alone leaves a whole body, read as unsealed. Nothing marks a patch's end and
// every block is found through an offset, so earlier builds read a sealed patch as its body and never
// reach the seal; being a multiple of 8 bytes long, it leaves the scrambling of the body as it was.
// The digest is of the descrambled bytes, which are what the loader holds and which do not depend on
// the build's key. The seal tells damage on the way, not a forgery: 64 bits leave a damaged patch a
// chance of 2^-64 to pass.
//
// Scrambling: byte i of a file of L bytes is XORed with key byte (L - 1 - i) mod 8, so the key is
// aligned with the end of the file. The step is its own inverse.

inline constexpr unsigned char PATCH_MAGIC[4] = {0x56, 0x54, 0x32, 0x50};  // "VT2P"
inline constexpr std::uint32_t PATCH_HEADER_SIZE = 16;                     // fixed fields before the author text
inline constexpr std::uint32_t PATCH_INFO_SIZE = 12;
inline constexpr std::uint32_t PATCH_ITEM_SIZE = 92;
inline constexpr std::uint32_t PATCH_KEY_SIZE = 8;
// An item's data must stay below this, or its blocks value would run into the entry flag bit.
inline constexpr std::uint32_t PATCH_DATA_LIMIT = std::uint32_t{ENTRY_FLAG} * SECTOR_SIZE;
// A patch may not name the image's pool file (POOL_FILE_ID) in the root table: the patcher alone
// keeps its entry.

// The loader takes a patch of at most this many bytes: its length is a signed 32-bit file position.
inline constexpr std::uint64_t PATCH_LENGTH_LIMIT = INT32_MAX;

inline constexpr unsigned char PATCH_SEAL_MAGIC[8] = {'V', 'T', '2', 'S', 'E', 'A', 'L', '1'};
inline constexpr std::uint32_t PATCH_SEAL_SIZE = 16;  // a writer's patch, its seal included, stays within the limit

// The whole patch file, descrambled. It is never changed after loading.
struct PatchBuffer {
  unsigned char* bytes = nullptr;
  std::int32_t length = 0;
  std::FILE* file = nullptr;  // kept open, as loaded, until the buffer is released
};

// Where a list of texts begins inside the patch, and its count.
struct StringList {
  std::uint64_t offset;
  std::int32_t textCount;
};

// The fields of one item record that the program uses.
struct PatchItem {
  std::uint32_t fileId, dataOffset, dataLength, entrySize, archiveId, linkId, flag;
};

// The flag word's rule, the one place it is written: 1 sets the entry's flag, 0 leaves it clear, and
// any other value sets it only for a file that moves to other sectors.
inline bool itemSetsEntryFlag(std::uint32_t flag, bool fileMoves) { return flag == 1 || (flag != 0 && fileMoves); }

inline constexpr std::uint32_t IDENTITY_OFFSET = 28;  // where an item's identity block begins
inline constexpr unsigned char IDENTITY_TAG[4] = {'V', 'T', 'I', '1'};
inline constexpr std::uint8_t IDENTITY_XXH3_128 = 1;        // size, sector count and run
inline constexpr std::uint8_t IDENTITY_XXH3_128_ENTRY = 2;  // size, blocks word, aux and run
inline constexpr std::uint8_t HAS_SOURCE = 1, HAS_RESULT = 2, HAS_PREVIOUS = 4;

struct FileDigest {
  std::uint64_t low = 0, high = 0;
  bool operator==(const FileDigest&) const = default;
};

// An item's identity: `digests` says which are present; 0 means the item has none.
struct ItemIdentity {
  std::uint8_t digests = 0;
  FileDigest source, result, previous;
  std::uint8_t algorithm = IDENTITY_XXH3_128;  // the one its digests are made with
};

// What a file's digest reads of its entry besides its run (algorithm 1 reads no flag and no aux).
struct FileHead {
  std::uint32_t size = 0;
  std::uint16_t blocks = 0;
  std::uint16_t aux = 0;
};

enum class PatchLoad { loaded, cannotOpen, cannotRead, notAPatch };

// The 8-byte key, built from the two configured 32-bit constants.
void buildPatchKey(unsigned char key[PATCH_KEY_SIZE]);
// Scrambles or descrambles `length` bytes in place, with the key aligned to their end.
void scramblePatchBytes(unsigned char* bytes, std::size_t length);
// Reads the whole file at `path` and descrambles it. notAPatch: its first four bytes, descrambled,
// are not the magic (told before the rest is read). cannotRead: not a regular file (a FIFO, a
// device, a folder), too large, no memory, short read.
PatchLoad loadPatch(const char* path, PatchBuffer* patch);
// Frees a loaded patch and closes its file (the patcher keeps its patch for the whole run).
void releasePatch(PatchBuffer* patch);
bool hasPatchMagic(const PatchBuffer& patch);
// For a patch with the right magic: false when its seal, if it has one, matches and every block lies
// inside the file (before the seal), else true with a short reason ("item 3: data outside the
// file"). Once it is false every reader below is safe.
bool findPatchDamage(const PatchBuffer& patch, char* reason, std::size_t reasonSize);
// The digest that a seal holds of the `length` descrambled bytes before it.
std::uint64_t patchSealDigest(const unsigned char* body, std::size_t length);

// The one checked way to reach patch bytes: `count` bytes at `offset`, or null when any lies outside.
const unsigned char* patchBytesAt(const PatchBuffer& patch, std::uint64_t offset, std::uint64_t count);

const char* patchAuthor(const PatchBuffer& patch);
std::int32_t patchRevision(const PatchBuffer& patch);
StringList patchChangelog(const PatchBuffer& patch);
StringList patchCredits(const PatchBuffer& patch);
const char* patchOtherInfo(const PatchBuffer& patch);
const char* listText(const PatchBuffer& patch, StringList list, std::int32_t k);
std::int32_t patchItemCount(const PatchBuffer& patch);
PatchItem patchItem(const PatchBuffer& patch, std::int32_t k);
const unsigned char* patchItemData(const PatchBuffer& patch, const PatchItem& item);
// The identity of item k of a checked patch: none unless its whole block holds.
ItemIdentity patchItemIdentity(const PatchBuffer& patch, std::int32_t k);

// Identity blocks and file digests (item_identity.cc).
// Reads the block of a 92-byte item record; none unless it all holds, as encodeItemIdentity lays it
// out and no other way.
ItemIdentity decodeItemIdentity(const unsigned char record[PATCH_ITEM_SIZE]);
// Lays the block out over bytes 28..91 of a record whose bytes 0..27 are set; an identity without
// digests leaves them all zero, as an item without one.
void encodeItemIdentity(const ItemIdentity& identity, unsigned char record[PATCH_ITEM_SIZE]);
// The algorithm-1 digest of a file as a data item leaves it: `length` bytes of data, then zeros to
// the end of its last sector, with the size value `sizeValue`.
FileDigest dataFileDigest(const unsigned char* data, std::uint32_t length, std::uint32_t sizeValue);
// The digest in `algorithm` of a file with the entry fields `head`, whose run `read` gives, piece by
// piece from its start (false when it cannot; the digest is then not made).
bool runFileDigest(std::uint8_t algorithm, const FileHead& head,
                   bool (*read)(void* context, std::uint64_t from, unsigned char* out, std::size_t count),
                   void* context, FileDigest* digest);
