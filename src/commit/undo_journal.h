// The undo journal beside an image, inside src/commit: its byte layout, reading and checking it, and
// the recovery of a run that was cut off, which puts the image back as it was before that run. With
// the commit (commit/commit.cc) that writes it, the image is either as it was before a run or as the
// run left it, never torn. The layers above see it only through commit/commit.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "disc/disc_layout.h"

// Journal at IMAGE + ".vt2undo", where IMAGE is the image's own resolved path (symlinks followed to
// the real file), so that every path that reaches the image finds the one journal. Little-endian,
// checksums and digests XXH3-64:
//   Header, 64 bytes:
//     0  8 bytes magic "VT2UNDO" 0x1A
//     8  u32 version (3; 1 and 2 from earlier builds, read as described below)
//    12  u32 state: 0 being written, 1 complete
//    16  u64 the image's size
//    24  u64 checksum of the image's first IDENTITY_BYTES bytes, which a run never writes
//    32  u64 number of records
//    40  u64 checksum of every record header and its piece digests, in record order, then of the
//        file extents
//    48  u64 number of file extents
//    56  u64 checksum of header bytes 0..55
//   Records, in offset order and never overlapping (a journal with file extents is refused
//   otherwise), one per changed range of the image:
//     0  u64 offset | 8 u64 length | 16 u64 checksum of the old bytes
//    24  u64 checksum of the record's piece digests (so the new bytes are hashed once, by pieces)
//    32  the old bytes
//     then one u64 digest per piece of the new bytes: the range cut where the image's offsets pass a
//     multiple of JOURNAL_PIECE, so its first and last pieces may be shorter.
//   File extents, after the records, JOURNAL_EXTENT_SIZE bytes each: the bytes of every file the run
//   changed (its entry, its run as the run found it and as it left it), merged where they overlap
//   or touch, in offset order:
//     0  u64 offset | 8 u64 length | 16 u64 digest of the extent's bytes that no record covers,
//        taken in offset order
//   Version 2 is the same without file extents (field 48 is 0), and field 24 of a record holds the
//   checksum of its new bytes. Version 1 is version 2 without the piece digests (and field 40 covers
//   the record headers only).
// Why pieces of 512 bytes: a power cut tears a write at the disc's sectors, and 512 bytes is the
// smallest sector that discs write whole (the page cache writes 4 KiB pages, but a disc of 512-byte
// sectors may write part of a page). So each piece of a range cut off mid-write holds either its old
// or its new bytes, and a piece that holds neither belongs to another image.
// Why file extents: the records hold only the bytes that changed, so a file that a later run changed
// elsewhere (a second revision of the patch that leaves these bytes as the first left them) would
// pass, and putting the records back would leave it torn: half as the run found it, half as the
// later run left it. The commit never writes a byte that no record covers, so those bytes of a file
// are the same before, during and after the run; once they differ, the file is another.
// What makes it hold:
//  1. A run locks its image before it looks for a journal, and holds the lock until it ends: no
//     second run reads or writes a journal of a run in progress.
//  2. The journal is created new (never an existing name, never through a symlink, for the user
//     alone) and its records and "being written" header are synced before the header is marked
//     complete and synced again. Nothing of the image is written before that.
//  3. So a file at the journal's name that is shorter than the header, whose first page
//     (JOURNAL_FIRST_PAGE bytes, or the whole file when it is shorter) holds only zeros, or whose
//     valid header says "being written", belongs to a run that wrote nothing: it is removed without
//     a word. A file with the magic whose header or records do not hold is a damaged journal; any
//     other file is not ours. Neither is ever removed.
//  4. A journal is put back (or staged, or checked by a dry run) only onto the image whose bytes it
//     describes: its size and first bytes, every piece of every range holding its old bytes or its
//     new ones (version 1: every whole range), and every file extent holding, outside the ranges,
//     the bytes it held when the run began (versions 1 and 2 have no extents). So every file the
//     run changed is whole as the run found it or as it left it, or, in a commit cut off, pieces of
//     either. A kept undo file copied beside another copy of the game is refused, and nothing is
//     written.
//  5. A kept undo file is made (a second name of the journal, or a synced copy) before the first
//     image write, so the image is never changed without it.
//  6. Once the image is written and synced, a journal with no other name is marked "being written"
//     and synced before it is removed, so that it never undoes the run that made it even when its
//     removal never reaches the disc. One with another name (a kept undo file) is never written in
//     place: its removal must reach the disc (its folder synced), or the run says so and stops.
//  7. Recovery reads only a regular file that this user owns and no one else may write, reached
//     without following a symlink; anything else at the journal's name stops the run.
inline constexpr unsigned char JOURNAL_MAGIC[8] = {'V', 'T', '2', 'U', 'N', 'D', 'O', 0x1A};
inline constexpr std::uint32_t JOURNAL_VERSION = 3;
inline constexpr std::uint32_t JOURNAL_VERSION_WITHOUT_FILES = 2;
inline constexpr std::uint32_t JOURNAL_VERSION_WITHOUT_PIECES = 1;
inline constexpr std::uint32_t JOURNAL_BEING_WRITTEN = 0;
inline constexpr std::uint32_t JOURNAL_COMPLETE = 1;
inline constexpr std::uint32_t JOURNAL_HEADER_SIZE = 64;
inline constexpr std::uint32_t JOURNAL_RECORD_HEADER_SIZE = 32;
inline constexpr std::uint32_t JOURNAL_PIECE = 512;
inline constexpr std::uint32_t JOURNAL_PIECE_DIGEST_SIZE = 8;
inline constexpr std::uint32_t JOURNAL_EXTENT_SIZE = 24;
inline constexpr std::uint32_t JOURNAL_FIRST_PAGE = 4096;
// The sectors before the root table and its count word: no run writes them.
inline constexpr std::uint64_t IDENTITY_BYTES = std::uint64_t{ROOT_TABLE_SECTOR} * SECTOR_SIZE + 4;

// The journal's header, decoded.
struct JournalHeader {
  std::uint32_t version = JOURNAL_VERSION;
  std::uint32_t state = JOURNAL_BEING_WRITTEN;
  std::uint64_t imageSize = 0;
  std::uint64_t identity = 0;
  std::uint64_t records = 0;
  std::uint64_t recordsChecksum = 0;
  std::uint64_t extents = 0;  // file extents (version 3)
};

// One changed range of the image, its checksums, and where its old bytes and its piece digests lie
// in the journal (`digests` 0: a version-1 record, without them).
struct JournalRecord {
  std::uint64_t offset, length, oldChecksum, newChecksum, at;
  std::uint64_t digests = 0;
};

// One file extent: bytes of the image that hold files the run changed, and the digest of those of
// them that no record covers.
struct JournalExtent {
  std::uint64_t offset = 0, length = 0, digest = 0;
};

// The pieces of the range of `length` bytes at `offset` (cut at multiples of JOURNAL_PIECE).
std::uint64_t journalPieces(std::uint64_t offset, std::uint64_t length);
// The digest of one piece's new bytes.
std::uint64_t journalPieceDigest(const unsigned char* bytes, std::size_t count);

void encodeJournalHeader(const JournalHeader& header, unsigned char out[JOURNAL_HEADER_SIZE]);
// False when the bytes are not a journal header of a known version whose own checksum holds.
bool decodeJournalHeader(const unsigned char in[JOURNAL_HEADER_SIZE], JournalHeader* header);
void encodeRecordHeader(const JournalRecord& record, unsigned char out[JOURNAL_RECORD_HEADER_SIZE]);
void encodeExtent(const JournalExtent& extent, unsigned char out[JOURNAL_EXTENT_SIZE]);
// Reads every record and file extent (into `extents`, when given) and checks them against their
// checksums; false when anything does not hold.
bool readJournalRecords(std::FILE* journal, const JournalHeader& header, std::vector<JournalRecord>* records,
                        std::vector<JournalExtent>* extents = nullptr);
// The file extents of `files` as a journal of an image of `imageSize` bytes holds them: cut at the
// image's end, merged where they overlap or touch, in offset order; their digests not yet made.
std::vector<JournalExtent> journalExtents(const std::vector<ImageExtent>& files, std::uint64_t imageSize);
// Makes the digest of each extent from the image's bytes that none of `records` covers (both in
// offset order, neither overlapping its kind), reading near stretches together. False when a read
// fails (errno says why).
bool digestUncoveredBytes(std::FILE* image, const std::vector<JournalRecord>& records,
                          std::vector<JournalExtent>* extents);
// The first extent whose bytes outside the records are not those it recorded, or extents.size().
// A read that fails stops the run with IMAGE_READ_CAUSE.
std::size_t firstChangedExtent(std::FILE* image, const std::vector<JournalRecord>& records,
                               const std::vector<JournalExtent>& extents);
// What field 24 of a record of a journal of `version` would hold for the range's bytes in the image
// now (read with readImageAt): the checksum of their piece digests, or, before version 3, of the
// bytes themselves.
std::uint64_t newChecksumNow(std::FILE* image, std::uint32_t version, const JournalRecord& record);
// Reads `count` bytes of the image at `offset`; a read the system refuses stops the run with
// IMAGE_READ_CAUSE: a journal is judged only against bytes that could be read.
void readImageAt(std::FILE* image, std::uint64_t offset, void* bytes, std::size_t count);
// The checksum of `length` bytes of the image from `offset` on (read with readImageAt).
bool rangeChecksum(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t* checksum);
// The checksum of the image's first bytes, which tell one image from another.
bool imageIdentity(std::FILE* image, std::uint64_t size, std::uint64_t* identity);
// Whether a journal's header names this image: its size and the checksum of its first bytes.
bool journalOfImage(const JournalHeader& header, std::FILE* image);
// Whether the image holds, in every piece of every record, either the old bytes or the new ones
// (version 1: in every whole range), and in every file extent outside the records the bytes it held
// then, so that the journal describes this image and no other copy.
bool journalMatchesImage(std::FILE* journal, const JournalHeader& header, const std::vector<JournalRecord>& records,
                         const std::vector<JournalExtent>& extents, std::FILE* image);
// Writes to `out`, a new empty file, a complete journal of this version that puts back the old bytes
// of `records` (of the journal `from`) over the image as it is now: the new checksum and piece
// digests of each range, and the digests of `extents`, are those of the image's bytes now. Synced.
// False when a read or write fails.
bool writeJournalOfImageNow(std::FILE* from, const std::vector<JournalRecord>& records,
                            const std::vector<JournalExtent>& extents, std::FILE* image, std::FILE* out);
// Removes the journal at `path` once what it records is on the disc, so that it never comes back
// complete: with no other name, it is first marked "being written" through `file` (open for reading
// and writing, or null) and synced. `file` is closed. Stops with JOURNAL_WRITE_FAILURE when it
// cannot be removed nor marked, and with JOURNAL_REMOVAL_UNSYNCED when it was not marked and its
// folder could not be synced.
void removeJournalForGood(std::FILE* file, const std::string& path);
// Every range that does not hold its old bytes gets them back from the journal (a torn one as well),
// only its pieces that differ written, and the image is synced. False when that fails too.
bool putBackRecords(std::FILE* journal, std::FILE* image, const JournalRecord* records, std::size_t count,
                    CommitWriteHook noteWrite);
// Tells the hook, when there is one, that a write of a commit, a recovery or an undo is done.
inline void noteCommitWrite(CommitWriteHook noteWrite) {
  if (noteWrite) noteWrite();
}
// Hands what was written through the stream to the disc.
bool flushAndSync(std::FILE* file);

// Reads the journal at `path` as a recovery does, acting on nothing: for a complete journal its
// checked records, with the journal left open for reading in `*journal`. Stops with
// JOURNAL_NOT_OURS for something else at the name (a file that is no journal among them) and
// JOURNAL_MISMATCH for a damaged journal or one that does not describe this image's bytes.
JournalFound readJournalOf(std::FILE* image, const std::string& path, std::FILE** journal,
                           std::vector<JournalRecord>* records);
