// The undo journal beside an image: its byte layout, reading and checking it, and the recovery of
// a run that was cut off, which puts the image back as it was before that run. With the commit
// (image/commit.h) that writes it, the image is either as it was before a run or as the run left it,
// never torn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/disc_layout.h"

// Journal at IMAGE + ".vt2undo", where IMAGE is the image's own resolved path (symlinks followed to
// the real file), so that every path that reaches the image finds the one journal. Little-endian,
// checksums XXH3-64:
//   Header, 64 bytes:
//     0  8 bytes magic "VT2UNDO" 0x1A
//     8  u32 version (1)
//    12  u32 state: 0 being written, 1 complete
//    16  u64 the image's size
//    24  u64 checksum of the image's first IDENTITY_BYTES bytes, which a run never writes
//    32  u64 number of records
//    40  u64 checksum of every record header, in record order
//    48  u64 0
//    56  u64 checksum of header bytes 0..55
//   Records, in offset order, one per changed range of the image:
//     0  u64 offset | 8 u64 length | 16 u64 checksum of the old bytes | 24 u64 checksum of the new bytes
//    32  the old bytes
// What makes it hold:
//  1. A run locks its image before it looks for a journal, and holds the lock until it ends: no
//     second run reads or writes a journal of a run in progress.
//  2. The journal is created new (never an existing name, never through a symlink, for the user
//     alone) and its records and "being written" header are synced before the header is marked
//     complete and synced again. Nothing of the image is written before that.
//  3. So a journal without the magic at its start (short, zeros, a first page that never reached
//     the disc) belongs to a run that wrote nothing: it is removed without a word. Only a journal
//     with the magic whose header or records do not hold is damaged.
//  4. A kept undo file is made (a second name of the journal, or a synced copy) before the first
//     image write, so the image is never changed without it.
//  5. The journal is removed once the image is written and synced; one that cannot be removed is
//     marked unfinished instead, so that it never undoes the run that made it.
//  6. Recovery reads only a regular file that this user owns and no one else may write, reached
//     without following a symlink; anything else at the journal's name stops the run.
inline constexpr const char* JOURNAL_SUFFIX = ".vt2undo";
inline constexpr unsigned char JOURNAL_MAGIC[8] = {'V', 'T', '2', 'U', 'N', 'D', 'O', 0x1A};
inline constexpr std::uint32_t JOURNAL_VERSION = 1;
inline constexpr std::uint32_t JOURNAL_BEING_WRITTEN = 0;
inline constexpr std::uint32_t JOURNAL_COMPLETE = 1;
inline constexpr std::uint32_t JOURNAL_HEADER_SIZE = 64;
inline constexpr std::uint32_t JOURNAL_RECORD_HEADER_SIZE = 32;
// The sectors before the root table and its count word: no run writes them.
inline constexpr std::uint64_t IDENTITY_BYTES = std::uint64_t{ROOT_TABLE_SECTOR} * SECTOR_SIZE + 4;

inline constexpr const char* JOURNAL_WRITE_FAILURE = "Unable to write the undo journal %s\n";
inline constexpr const char* JOURNAL_MISMATCH = "The undo journal %s does not match the ISO\n";
inline constexpr const char* RUN_UNDONE = "An interrupted patch run was undone: the ISO is as it was before it.\n";
inline constexpr const char* IMAGE_READ_FAILURE = "Unable to read the ISO\n";
inline constexpr const char* IMAGE_IN_USE = "The ISO is in use by another program\n";
inline constexpr const char* JOURNAL_NOT_OURS = "The undo journal %s is not a file this program made\n";

// The journal's name for an image opened from `imagePath`: beside the image's resolved path (the path
// as given when it cannot be resolved).
std::string journalPathOf(std::FILE* image, const char* imagePath);
// Locks the image for the whole run (until the process ends or the file is closed); stops with
// IMAGE_IN_USE when another run or program holds it. Called before anything looks for a journal.
void lockImageForRun(std::FILE* image);

// Whether a journal can be created at its name (tried with a new file that is removed at once).
bool journalCanBeCreated(const std::string& journalPath);

// The journal's header, decoded.
struct JournalHeader {
  std::uint32_t version = JOURNAL_VERSION;
  std::uint32_t state = JOURNAL_BEING_WRITTEN;
  std::uint64_t imageSize = 0;
  std::uint64_t identity = 0;
  std::uint64_t records = 0;
  std::uint64_t recordsChecksum = 0;
};

// One changed range of the image, its checksums, and where its old bytes lie in the journal.
struct JournalRecord {
  std::uint64_t offset, length, oldChecksum, newChecksum, at;
};

void encodeJournalHeader(const JournalHeader& header, unsigned char out[JOURNAL_HEADER_SIZE]);
// False when the bytes are not a journal header of this version whose own checksum holds.
bool decodeJournalHeader(const unsigned char in[JOURNAL_HEADER_SIZE], JournalHeader* header);
void encodeRecordHeader(const JournalRecord& record, unsigned char out[JOURNAL_RECORD_HEADER_SIZE]);
// Reads every record and checks it against its checksums; false when anything does not hold.
bool readJournalRecords(std::FILE* journal, const JournalHeader& header, std::vector<JournalRecord>* records);
// The checksum of `length` bytes of a file from `offset` on.
bool rangeChecksum(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t* checksum);
// The checksum of the image's first bytes, which tell one image from another.
bool imageIdentity(std::FILE* image, std::uint64_t size, std::uint64_t* identity);
// Whether a journal's header names this image: its size and the checksum of its first bytes.
bool journalOfImage(const JournalHeader& header, std::FILE* image);
// Every range that does not hold its old bytes gets them back from the journal (a torn one as well),
// and the image is synced. False when that fails too.
bool putBackRecords(std::FILE* journal, std::FILE* image, const JournalRecord* records, std::size_t count);
// Hands what was written through the stream to the disc.
bool flushAndSync(std::FILE* file);

// What a recovery finds at the journal's name: nothing; a journal whose run wrote nothing (too
// short, without the magic, or still being written), which it only removes; or a complete journal
// of this image, which it puts back.
enum class JournalFound { none, unfinished, complete };
// Reads the journal at `path` as a recovery does, acting on nothing: for a complete journal its
// checked records, with the journal left open for reading in `*journal`. Stops with
// JOURNAL_NOT_OURS for something else at the name and JOURNAL_MISMATCH for a damaged journal or
// another image's.
JournalFound readJournalOf(std::FILE* image, const std::string& path, std::FILE** journal,
                           std::vector<JournalRecord>* records);

// Looks for the journal of an interrupted run beside the image (opened for reading and writing)
// and puts the image back as it was before that run. Stops when the journal is not this image's,
// or when something other than a journal this program made has its name.
void recoverInterruptedRun(std::FILE* image, const char* imagePath);
// Puts the image back as the journal beside it says, as recoverInterruptedRun does, but silently.
// True when a complete journal was put back; an unfinished one is removed.
bool undoJournalOf(std::FILE* image, const char* imagePath);

// Called after every write of a commit or a recovery; the program's own does nothing. Tests link a
// form that ends the process at a chosen write.
void noteCommitWrite();
