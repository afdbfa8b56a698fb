// The commit's face: what the layers above take from src/commit. A staged image is measured, or
// committed through an undo journal beside the image (what differs from the disc journalled, then
// written, synced, and the journal removed); a run that was cut off is recovered, or its recovery
// staged for a dry run; a patched copy is written instead of the image; a kept undo file is checked
// and put back. The journal's layout and its workings are internal (commit/undo_journal.h). With
// the recovery, the image is either as it was before a run or as the run left it, never torn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/staged_image.h"

// Journal at IMAGE + JOURNAL_SUFFIX, where IMAGE is the image's own resolved path.
inline constexpr const char* JOURNAL_SUFFIX = ".vt2undo";

inline constexpr const char* UNDO_FILE_WRITE_FAILURE =
    "Unable to write the undo file %s; nothing was written to the ISO\n";
inline constexpr const char* JOURNAL_WRITE_FAILURE = "Unable to write the undo journal %s\n";
inline constexpr const char* JOURNAL_READ_FAILURE = "Unable to read the undo journal %s\n";
inline constexpr const char* JOURNAL_MISMATCH = "The undo journal %s does not match the ISO\n";
inline constexpr const char* RUN_UNDONE = "An interrupted patch run was undone: the ISO is as it was before it.\n";
inline constexpr const char* IMAGE_READ_FAILURE = "Unable to read the ISO\n";
inline constexpr const char* IMAGE_IN_USE = "The ISO is in use by another program\n";
inline constexpr const char* IMAGE_NOT_LOCKED =
    "The ISO cannot be locked on its disc (%s): no other program may change it until the run ends\n";
inline constexpr const char* JOURNAL_NOT_OURS = "The undo journal %s is not a file this program made\n";
inline constexpr const char* JOURNAL_REMOVAL_UNSYNCED =
    "The undo journal %s was removed, but the disc did not confirm it: should the computer stop before it "
    "does, the next run puts back the old bytes it holds\n";

// Called after every write of a commit, a recovery or an undo (null: none). A test passes one that
// ends the process at a chosen write, as a crash or a power cut would.
using CommitWriteHook = void (*)();

// What a commit writes, or would write.
struct CommitMeasure {
  std::uint64_t ranges = 0;        // the journal's records
  std::uint64_t bytes = 0;         // bytes written to the image
  std::uint64_t journalBytes = 0;  // the journal's size (0: no journal is needed)
};

// A stretch of the image's bytes.
struct ImageExtent {
  std::uint64_t offset = 0, length = 0;
};

struct CommitOptions {
  const char* keepJournalAs = nullptr;  // a new file that keeps the journal for a later undo
  // The files the run changed, each as its entry and its run before and after the run (in any order;
  // they may overlap). The journal keeps a digest of their bytes that it does not record, so that a
  // recovery or an undo puts the image back only while each of them is whole, as the run found it
  // or as it left it.
  std::vector<ImageExtent> files;
  // Told how far the image's writes are, with `progressContext` (the front end's own progress state).
  void (*progress)(void* context, std::uint64_t written, std::uint64_t total) = nullptr;
  void* progressContext = nullptr;
  CommitWriteHook noteWrite = nullptr;
};

// Works out, writing nothing, what commitStagedImage would write with these `files`.
void measureCommit(StagedImage* image, CommitMeasure* measure, const std::vector<ImageExtent>& files = {});
// Writes what the staged image holds that differs from the disc: journal, kept undo file, image,
// sync, journal removed; gives what it wrote. A journal or kept file that cannot be written leaves
// the image untouched; a failed image write puts back what was written. Either stops the run with
// its message.
CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options);

// The journal's name for an image opened from `imagePath`: beside the image's resolved path (the path
// as given when it cannot be resolved).
std::string journalPathOf(std::FILE* image, const char* imagePath);
// Locks the image for the whole run (until unlockImageAfterRun, or until the file is closed or the
// process ends); stops with IMAGE_IN_USE when another run or program holds it. Called before
// anything looks for a journal. A file system without locks is said on `messages` (IMAGE_NOT_LOCKED,
// with the system's reason), and the run goes on unlocked.
void lockImageForRun(std::FILE* image, std::FILE* messages);
// Gives up the run's lock once the run has ended, so that another run may take the image; the
// image stays open.
void unlockImageAfterRun(std::FILE* image);
// Whether a journal of `bytes` bytes can be written at its name: a new file can be created there
// (tried with one that is removed at once), and its file system has room for it.
bool journalCanBeWritten(const std::string& journalPath, std::uint64_t bytes);

// Looks for the journal of an interrupted run beside the image (opened for reading and writing)
// and puts the image back as it was before that run, with RUN_UNDONE on standard output. Stops when the journal is not
// this image's, or when something other than a journal this program made has its name.
void recoverInterruptedRun(std::FILE* image, const char* imagePath, CommitWriteHook noteWrite = nullptr);
// Puts the image back as the journal beside it says, as recoverInterruptedRun does, but silently.
// True when a complete journal was put back; an unfinished one is removed.
bool undoJournalOf(std::FILE* image, const char* imagePath, CommitWriteHook noteWrite = nullptr);

// What a recovery finds at the journal's name: nothing; a journal whose run wrote nothing (too
// short, a first page of zeros, or still being written), which it only removes; or a complete
// journal of this image, which it puts back.
enum class JournalFound { none, unfinished, complete };

// A cut-off run's recovery staged in memory instead of written, for a dry run that must plan against
// the image as the recovery will leave it: the old bytes of the journal, read from the journal file
// where they lie (never copied), staged over the image in record order. Nothing is written, and the
// journal stays where it is.
struct StagedRecovery {
  StagedImage image;  // the disc as the recovery leaves it: a dry run's `beneath`
  std::FILE* journal = nullptr;
  std::string journalPath;
  std::shared_ptr<void> sources;  // the journal's records as the sources of `image`
};
// Looks at the journal at `journalPath` beside the opened image as a recovery does (with its stops)
// and stages a complete one over the image. Gives what was found; only a complete journal stages
// anything. A journal that cannot be read again later stops with JOURNAL_READ_FAILURE.
JournalFound stageRecovery(std::FILE* image, const char* imagePath, const std::string& journalPath,
                           StagedRecovery* recovery);
// Forgets what was staged and closes the journal.
void releaseStagedRecovery(StagedRecovery* recovery);

// A second way to commit a run: a new image that is the original with the run's changes, written
// from its start to its end a piece at a time, unchanged stretches copied from the original and
// staged ranges from the run. The original is only read, and is never held in memory.
// Where the copy goes, in offset order; the pieces lie one after the other from 0 to the image's size.
struct CopyWriter {
  void* context = nullptr;
  bool (*write)(void* context, std::uint64_t offset, const unsigned char* bytes, std::size_t count) = nullptr;
  // How much of the original is read and handed on at a time (staged pieces come as the run holds
  // them, laid out at most this much at a time). Small enough for a writer that leaves a piece of
  // zeros as a hole; larger where every read costs something of its own (a browser's picked file).
  std::size_t piece = 1 << 20;
};
// False when the original cannot be read or the writer fails.
bool writePatchedCopy(StagedImage* image, const CopyWriter& writer);
// The same for the stretch [from, to) of the copy alone (cut at the image's end), so that a writer
// that must wait between pieces (a browser's file) can take the copy a stretch at a time.
bool writePatchedRange(StagedImage* image, std::uint64_t from, std::uint64_t to, const CopyWriter& writer);

// Undo files: a kept journal (apply --keep-undo), how it stands to an image, and putting it back.
enum class UndoState { unreadable, damaged, otherImage, differs, fileDiffers, applicable, alreadyUndone };
struct UndoCheck {
  UndoState state = UndoState::unreadable;
  // differs: the first range that holds neither; fileDiffers: the first file extent that changed
  std::uint64_t range = 0, offset = 0, length = 0;
  std::uint64_t ranges = 0, bytes = 0;  // of the whole file
};
// Applicable: every range holds the bytes the run wrote (or, some of them, the old ones already),
// and the files the run changed hold, outside the ranges, what they held then. FileDiffers: the
// ranges are applicable, but such a file changed elsewhere since: putting the ranges back would
// tear it. AlreadyUndone: every range holds its old bytes.
UndoCheck checkUndoFile(const char* undoPath, std::FILE* image);
// Puts back the old bytes of an undo file, whatever the ranges hold now. It goes beside the image as
// its journal first (copied under a new name no longer than the journal's, then renamed without
// replacing anything), so that an undo cut off is finished by the next run on the image.
void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath, CommitWriteHook noteWrite = nullptr);
