// The patch container: the patch file's byte layout, its scrambling, loading and checking a patch,
// and reading its texts, lists and items in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
// Scrambling: byte i of a file of L bytes is XORed with key byte (L - 1 - i) mod 8, so the key is
// aligned with the end of the file. The step is its own inverse.

inline constexpr unsigned char PATCH_MAGIC[4] = {0x56, 0x54, 0x32, 0x50};  // "VT2P"
inline constexpr std::uint32_t PATCH_HEADER_SIZE = 16;  // fixed fields before the author text
inline constexpr std::uint32_t PATCH_INFO_SIZE = 12;
inline constexpr std::uint32_t PATCH_ITEM_SIZE = 92;
inline constexpr std::uint32_t PATCH_KEY_SIZE = 8;
// An item's data must stay below this, or its blocks value would run into the entry flag bit.
inline constexpr std::uint32_t PATCH_DATA_LIMIT = 0x4000u * 2048u;
// The id of the image's pool file of spare sectors. A patch may not name it in the root table: the
// patcher alone keeps its entry. The disc's own id is POOL_FILE_ID in image/disc_layout.h; the patch
// layer lies below the image layer and includes none of its headers, so its check names the id
// itself, and the apply layer, which sees both, asserts that the two agree.
inline constexpr std::uint32_t PATCH_POOL_FILE_ID = 0x10303F6F;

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
// For a patch with the right magic: false when every block lies inside the file, else true with a
// short reason ("item 3: data outside the file"). Once it is false every reader below is safe.
bool findPatchDamage(const PatchBuffer& patch, char* reason, std::size_t reasonSize);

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
