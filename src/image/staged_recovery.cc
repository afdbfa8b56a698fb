// Staging a journal's old bytes over the image, as sources that read the journal file.
#include "image/staged_recovery.h"

#include "halt/halt.h"
#include "platform/platform.h"

namespace {

void layOutPiece(const void* owner, std::uint64_t from, unsigned char* out, std::uint64_t count) {
  const auto* piece = static_cast<const JournalPiece*>(owner);
  // Its bytes were read and checked against their checksum already; failing now is the file's.
  if (!readFileAt(piece->journal, piece->at + from, out, count)) {
    std::fprintf(messageStream(), JOURNAL_READ_FAILURE, piece->journalPath->c_str());
    stopRun();
  }
}

}  // namespace

JournalFound stageRecovery(std::FILE* image, const char* imagePath, const std::string& journalPath,
                           StagedRecovery* recovery) {
  stageImage(&recovery->image, image, imagePath);
  recovery->journalPath = journalPath;
  JournalFound found = readJournalOf(image, journalPath, &recovery->journal, &recovery->records);
  if (found != JournalFound::complete) return found;
  // Sized once: segments point at these.
  const std::size_t count = recovery->records.size();
  recovery->pieces.resize(count);
  recovery->sources.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const JournalRecord& record = recovery->records[k];
    recovery->pieces[k] = {recovery->journal, &recovery->journalPath, record.at};
    recovery->sources[k] = {record.offset, record.length, layOutPiece, &recovery->pieces[k]};
    // In record order, as the recovery writes them: a later record over an earlier one wins.
    stageSource(&recovery->image, &recovery->sources[k], 0, record.length);
  }
  return found;
}

void releaseStagedRecovery(StagedRecovery* recovery) {
  releaseStagedImage(&recovery->image);
  recovery->sources.clear();
  recovery->pieces.clear();
  recovery->records.clear();
  if (recovery->journal) std::fclose(recovery->journal);
  recovery->journal = nullptr;
}
