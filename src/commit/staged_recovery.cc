// Staging a journal's old bytes over the image, as sources that read the journal file.
#include <vector>

#include "commit/commit.h"
#include "commit/undo_journal.h"
#include "halt/halt.h"
#include "platform/platform.h"

namespace {

// One record's old bytes in the journal, as a source of the staged recovery.
struct JournalPiece {
  std::FILE* journal = nullptr;
  const std::string* journalPath = nullptr;
  std::uint64_t at = 0;  // where the old bytes begin in the journal
};

// What the staged image's segments point at, held by the recovery.
struct RecoverySources {
  std::vector<JournalRecord> records;
  std::vector<JournalPiece> pieces;   // one per record
  std::vector<StagedSource> sources;  // one per record, over its piece
};

void layOutPiece(const void* owner, std::uint64_t from, unsigned char* out, std::uint64_t count) {
  const auto* piece = static_cast<const JournalPiece*>(owner);
  // Its bytes were read and checked against their checksum already; failing now is the file's.
  if (!readFileAt(piece->journal, piece->at + from, out, count)) {
    stopRun(StopKind::journalUnreadable, JOURNAL_READ_FAILURE, piece->journalPath->c_str());
  }
}

}  // namespace

JournalFound stageRecovery(std::FILE* image, const char* imagePath, const std::string& journalPath,
                           StagedRecovery* recovery) {
  stageImage(&recovery->image, image, imagePath);
  recovery->journalPath = journalPath;
  auto held = std::make_shared<RecoverySources>();
  recovery->sources = held;
  JournalFound found = readJournalOf(image, journalPath, &recovery->journal, &held->records);
  if (found != JournalFound::complete) return found;
  // Sized once: segments point at these.
  const std::size_t count = held->records.size();
  held->pieces.resize(count);
  held->sources.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const JournalRecord& record = held->records[k];
    held->pieces[k] = {recovery->journal, &recovery->journalPath, record.at};
    held->sources[k] = {record.offset, record.length, layOutPiece, &held->pieces[k]};
    // In record order, as the recovery writes them: a later record over an earlier one wins.
    stageSource(&recovery->image, &held->sources[k], 0, record.length);
  }
  return found;
}

void releaseStagedRecovery(StagedRecovery* recovery) {
  releaseStagedImage(&recovery->image);
  recovery->sources.reset();
  if (recovery->journal) std::fclose(recovery->journal);
  recovery->journal = nullptr;
}
