// Checking an undo file against an image, and putting it back through the image's own journal.
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "commit/commit.h"
#include "commit/undo_journal.h"
#include "halt/halt.h"
#include "platform/platform.h"

namespace {

// Writes the undo file's records into `out` as a journal of the image as it is now (its ranges'
// bytes now taken for the new ones), so that the recovery's match holds for this image, forced or
// not, and for an undo file of an earlier version. Synced.
bool writeAsJournal(std::FILE* undo, std::FILE* image, std::FILE* out) {
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  std::vector<JournalRecord> records;
  std::vector<JournalExtent> extents;
  return readFileAt(undo, 0, raw, sizeof raw) && decodeJournalHeader(raw, &header) &&
         header.state == JOURNAL_COMPLETE && journalOfImage(header, image) &&
         readJournalRecords(undo, header, &records, &extents) &&
         writeJournalOfImageNow(undo, records, extents, image, out);
}

}  // namespace

namespace {

// How the undo file's ranges stand to the image.
void checkUndoRecords(std::FILE* undo, std::FILE* image, UndoCheck* check) {
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  std::vector<JournalRecord> records;
  std::vector<JournalExtent> extents;
  if (!readFileAt(undo, 0, raw, sizeof raw) || !decodeJournalHeader(raw, &header) || header.state != JOURNAL_COMPLETE) {
    check->state = UndoState::damaged;
  } else if (!journalOfImage(header, image)) {
    check->state = UndoState::otherImage;
  } else if (!readJournalRecords(undo, header, &records, &extents)) {
    check->state = UndoState::damaged;
  } else {
    check->state = UndoState::alreadyUndone;
    for (std::size_t k = 0; k < records.size(); ++k) {
      const JournalRecord& record = records[k];
      std::uint64_t now = 0;
      rangeChecksum(image, record.offset, record.length, &now);
      check->ranges += 1;
      check->bytes += record.length;
      if (now == record.oldChecksum) continue;
      if (newChecksumNow(image, header.version, record) == record.newChecksum) {
        if (check->state == UndoState::alreadyUndone) check->state = UndoState::applicable;
        continue;
      }
      if (check->state == UndoState::differs) continue;
      check->state = UndoState::differs;
      check->range = k;
      check->offset = record.offset;
      check->length = record.length;
    }
    // Ranges that hold what the run wrote are put back only into files that are still whole.
    if (check->state != UndoState::applicable) return;
    std::size_t changed = firstChangedExtent(image, records, extents);
    if (changed < extents.size()) {
      check->state = UndoState::fileDiffers;
      check->range = changed;
      check->offset = extents[changed].offset;
      check->length = extents[changed].length;
    }
  }
}

}  // namespace

UndoCheck checkUndoFile(const char* undoPath, std::FILE* image) {
  UndoCheck check;
  bool notRegular = false;
  std::FILE* undo = openRegularFileForReading(undoPath, &notRegular);
  if (!undo) return check;  // state: unreadable
  try {
    checkUndoRecords(undo, image, &check);
  } catch (const RunStop&) {
    std::fclose(undo);  // the image could not be read
    throw;
  }
  std::fclose(undo);
  return check;
}

void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath, CommitWriteHook noteWrite) {
  // The undo file becomes the image's journal: cut off, the next run finishes putting it back. It is
  // written under a new name of the journal's length, so that every image with a journal name can
  // also be undone, and renamed only when whole and synced.
  std::string journal = journalPathOf(image, imagePath);
  std::string base = journal.substr(0, journal.size() - std::strlen(JOURNAL_SUFFIX));
  std::random_device random;
  std::string part;
  std::FILE* out = nullptr;
  for (int attempt = 0; attempt < 64 && !out; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".vt2%04x", static_cast<unsigned>(random() & 0xFFFF));
    part = base + suffix;
    out = createNewFile(part.c_str(), true);
    if (!out && errno != EEXIST) break;
  }
  bool notRegular = false;
  std::FILE* in = out ? openRegularFileForReading(undoPath, &notRegular) : nullptr;
  bool copied = false;
  try {
    copied = in && writeAsJournal(in, image, out);
  } catch (const RunStop&) {
    // The image could not be read: nothing of the undo file becomes a journal.
    if (in) std::fclose(in);
    std::fclose(out);
    removeFile(part.c_str());
    throw;
  }
  if (in) std::fclose(in);
  if (out && std::fclose(out) != 0) copied = false;
  if (!copied || !renameNoReplace(part.c_str(), journal.c_str()) || !syncFolderOf(journal.c_str())) {
    if (out) removeFile(part.c_str());
    stopRun(StopKind::journalUnwritable, JOURNAL_WRITE_FAILURE, journal.c_str());
  }
  noteCommitWrite(noteWrite);
  undoJournalOf(image, imagePath, noteWrite);
}
