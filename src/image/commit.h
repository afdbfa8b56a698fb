// The commit of a staged image: what differs from the disc is journalled beside the image, then
// written, synced, and the journal removed (the journal's layout and recovery: image/undo_journal.h).
#pragma once
#include <cstdint>

struct StagedImage;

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

// Works out, writing nothing, what commitStagedImage would write.
void measureCommit(StagedImage* image, CommitMeasure* measure);
// Writes what the staged image holds that differs from the disc: journal, kept undo file, image,
// sync, journal removed; gives what it wrote. A journal or kept file that cannot be written leaves
// the image untouched; a failed image write puts back what was written. Either stops the run with
// its message.
CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options);
