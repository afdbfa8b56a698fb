// The commit of a staged image through an undo journal beside it, and the recovery of a run that
// was interrupted: the image is either as it was before the run or as the run left it, never torn.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct StagedImage;

// Journal at IMAGE + ".vt2undo", little-endian, checksums XXH3-64:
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
// Nothing of the image is written before the journal, complete, is on the disc; the journal is
// removed once the image is.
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

// What a commit writes, or would write.
struct CommitMeasure {
  std::uint64_t ranges = 0;        // the journal's records
  std::uint64_t bytes = 0;         // bytes written to the image
  std::uint64_t journalBytes = 0;  // the journal's size (0: no journal is needed)
};

struct CommitOptions {
  const char* keepJournalAs = nullptr;  // keep the journal under this name instead of removing it
  void (*progress)(std::uint64_t written, std::uint64_t total) = nullptr;  // over the image's bytes
};

std::string journalPathOf(const char* imagePath);
// Works out, writing nothing, what commitStagedImage would write.
void measureCommit(StagedImage* image, CommitMeasure* measure);
// Writes what the staged image holds that differs from the disc: journal, image, sync, journal
// removed; gives what it wrote. A journal that cannot be written leaves the image untouched; a
// failed image write puts back what was written. Either stops the run with its message.
CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options);
// Looks for the journal of an interrupted run beside the image (opened for reading and writing)
// and puts the image back as it was before that run. Stops when the journal is not this image's.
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
// its journal first, so that an undo cut off is finished by the next run on the image.
void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath);

// Called after every write of a commit or a recovery; the program's own does nothing. Tests link a
// form that ends the process at a chosen write.
void noteCommitWrite();
