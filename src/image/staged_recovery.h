// A cut-off run's recovery staged in memory instead of written, for a dry run that must plan against
// the image as the recovery will leave it: the old bytes of the journal, read from the journal file
// where they lie (never copied), staged over the image in record order. Nothing is written, and the
// journal stays where it is.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/staged_image.h"
#include "image/undo_journal.h"

inline constexpr const char* JOURNAL_READ_FAILURE = "Unable to read the undo journal %s\n";

// One record's old bytes in the journal, as a source of the staged recovery.
struct JournalPiece {
  std::FILE* journal = nullptr;
  const std::string* journalPath = nullptr;
  std::uint64_t at = 0;  // where the old bytes begin in the journal
};

struct StagedRecovery {
  StagedImage image;  // the disc as the recovery leaves it: a dry run's `beneath`
  std::FILE* journal = nullptr;
  std::string journalPath;
  std::vector<JournalRecord> records;
  std::vector<JournalPiece> pieces;   // one per record
  std::vector<StagedSource> sources;  // one per record, over its piece
};

// Looks at the journal at `journalPath` beside the opened image as a recovery does (readJournalOf,
// with its stops) and stages a complete one over the image. Gives what was found; only a complete
// journal stages anything. A journal that cannot be read again later stops with JOURNAL_READ_FAILURE.
JournalFound stageRecovery(std::FILE* image, const char* imagePath, const std::string& journalPath,
                           StagedRecovery* recovery);
// Forgets what was staged and closes the journal.
void releaseStagedRecovery(StagedRecovery* recovery);
