// The commit of a staged image through an undo journal beside it, and the recovery of a run that
// was interrupted: the image is either as it was before the run or as the run left it, never torn.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct StagedImage;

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
inline constexpr std::uint64_t IDENTITY_BYTES = 1840ull * 2048 + 4;
// Equal bytes between two changes are written again when there are fewer than this many: a
// record of its own would cost more.
inline constexpr std::uint64_t CHANGE_BLOCK = 32;

inline constexpr const char* JOURNAL_WRITE_FAILURE = "Unable to write the undo journal %s\n";
inline constexpr const char* JOURNAL_MISMATCH = "The undo journal %s does not match the ISO\n";
inline constexpr const char* RUN_UNDONE = "An interrupted patch run was undone: the ISO is as it was before it.\n";
inline constexpr const char* IMAGE_READ_FAILURE = "Unable to read the ISO\n";
inline constexpr const char* IMAGE_IN_USE = "The ISO is in use by another program\n";
inline constexpr const char* JOURNAL_NOT_OURS = "The undo journal %s is not a file this program made\n";
inline constexpr const char* UNDO_FILE_WRITE_FAILURE = "Unable to write the undo file %s; nothing was written to the ISO\n";

// What a commit writes, or would write.
struct CommitMeasure {
  std::uint64_t ranges = 0;        // the journal's records
  std::uint64_t bytes = 0;         // bytes written to the image
  std::uint64_t journalBytes = 0;  // the journal's size (0: no journal is needed)
};

struct CommitOptions {
  const char* keepJournalAs = nullptr;  // a new file that keeps the journal for a later undo
  void (*progress)(std::uint64_t written, std::uint64_t total) = nullptr;  // over the image's bytes
};

// The journal's name for an image opened from `imagePath`: beside the image's resolved path (the path
// as given when it cannot be resolved).
std::string journalPathOf(std::FILE* image, const char* imagePath);
// Locks the image for the whole run (until the process ends or the file is closed); stops with
// IMAGE_IN_USE when another run or program holds it. Called before anything looks for a journal.
void lockImageForRun(std::FILE* image);

// What lies at the journal's name.
enum class JournalPresence { none, journal, foreign };
JournalPresence journalPresenceOf(const std::string& journalPath);
// Whether a journal can be created at its name (tried with a new file that is removed at once).
bool journalCanBeCreated(const std::string& journalPath);
// Works out, writing nothing, what commitStagedImage would write.
void measureCommit(StagedImage* image, CommitMeasure* measure);
// Writes what the staged image holds that differs from the disc: journal, image, sync, journal
// removed; gives what it wrote. A journal that cannot be written leaves the image untouched; a
// failed image write puts back what was written. Either stops the run with its message.
CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options);
// Looks for the journal of an interrupted run beside the image (opened for reading and writing)
// and puts the image back as it was before that run. Stops when the journal is not this image's,
// or when something other than a journal this program made has its name.
void recoverInterruptedRun(std::FILE* image, const char* imagePath);

// Puts the image back as the journal beside it says, as recoverInterruptedRun does, but silently.
// True when a complete journal was put back; an unfinished one is removed.
bool undoJournalOf(std::FILE* image, const char* imagePath);

// How an undo file (a kept journal) stands to an image.
enum class UndoState { unreadable, damaged, otherImage, differs, applicable, alreadyUndone };
struct UndoCheck {
  UndoState state = UndoState::unreadable;
  std::uint64_t range = 0, offset = 0, length = 0;  // differs: the first range that holds neither
  std::uint64_t ranges = 0, bytes = 0;              // of the whole file
};
// Applicable: every range holds the bytes the run wrote (or, some of them, the old ones already).
// AlreadyUndone: every range holds its old bytes.
UndoCheck checkUndoFile(const char* undoPath, std::FILE* image);
// Puts back the old bytes of an undo file, whatever the ranges hold now. It goes beside the image as
// its journal first (copied under a new name no longer than the journal's, then renamed without
// replacing anything), so that an undo cut off is finished by the next run on the image.
void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath);

// Called after every write of a commit or a recovery; the program's own does nothing. Tests link a
// form that ends the process at a chosen write.
void noteCommitWrite();
