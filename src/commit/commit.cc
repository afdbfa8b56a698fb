// Committing a staged image: its changes journalled as the scan finds them, a kept undo file made,
// the image written from the staged bytes and synced, the journal removed.
#include "commit/commit.h"

#include <cstring>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "commit/change_scan.h"
#include "commit/undo_journal.h"
#include "halt/halt.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

// The journal's write-back buffer, and the pieces in which zeros and tables are laid out for the
// image: a commit's memory comes on top of the patch and the tables.
constexpr std::size_t JOURNAL_BUFFER = 1 << 20;
constexpr std::size_t WRITE_SCRATCH = 256 << 10;
// Old bytes at least this long go from the scan's buffer to the journal with a write of their own:
// a copy into the journal's buffer would cost more than the call.
constexpr std::size_t DIRECT_WRITE = 64 << 10;

// The journal as the scan's consumer writes it. Its bytes collect in a buffer that covers the file
// from `bufferAt` on and goes out with one write when full; a long piece goes out on its own,
// without a copy. Nothing is synced before the journal is complete.
struct JournalWriter {
  const StagedImage* image = nullptr;
  CommitWriteHook noteWrite = nullptr;
  std::FILE* file = nullptr;
  std::string path;
  bool created = false;  // the journal's file is this run's own, to remove on a stop
  JournalHeader header;
  std::uint64_t end = JOURNAL_HEADER_SIZE;  // where the next record goes
  std::vector<unsigned char> buffer;
  std::uint64_t bufferAt = 0;
  std::size_t buffered = 0;
  XXH3_state_t recordsChecksum;
  std::vector<JournalRecord> records;
  // The record being written, and the checksum of its old bytes as they come.
  JournalRecord record{};
  XXH3_state_t oldChecksum;
  // Its piece digests, and the new bytes of a piece that the scan gives in more than one part.
  std::vector<unsigned char> digests;
  unsigned char piece[JOURNAL_PIECE];
  std::size_t pieceFill = 0;
};

[[noreturn]] void stopOnJournal(JournalWriter* journal) {
  if (journal->file) std::fclose(journal->file);
  // A name that was taken already is someone else's file: it is left as it is.
  if (journal->created) removeFile(journal->path.c_str());
  stopRun(StopKind::journalUnwritable, JOURNAL_WRITE_FAILURE, journal->path.c_str());
}

bool flushJournal(JournalWriter* journal) {
  if (journal->buffered == 0) return true;
  bool written = writeFileAt(journal->file, journal->bufferAt, journal->buffer.data(), journal->buffered);
  journal->bufferAt += journal->buffered;
  journal->buffered = 0;
  return written;
}

// Puts bytes at `at` of the journal: after the buffered ones, over buffered ones (a record's header,
// once its length is known), or straight to the file.
void putJournal(JournalWriter* journal, std::uint64_t at, const unsigned char* bytes, std::size_t count) {
  if (at >= journal->bufferAt && at + count <= journal->bufferAt + journal->buffered) {
    std::memcpy(journal->buffer.data() + (at - journal->bufferAt), bytes, count);
    return;
  }
  if (at + count <= journal->bufferAt) {
    if (!writeFileAt(journal->file, at, bytes, count)) stopOnJournal(journal);
    return;
  }
  bool direct = count >= DIRECT_WRITE;
  if (direct || at != journal->bufferAt + journal->buffered || journal->buffered + count > journal->buffer.size()) {
    if (!flushJournal(journal)) stopOnJournal(journal);
    journal->bufferAt = at;
  }
  if (direct) {
    if (!writeFileAt(journal->file, at, bytes, count)) stopOnJournal(journal);
    journal->bufferAt = at + count;
    return;
  }
  std::memcpy(journal->buffer.data() + journal->buffered, bytes, count);
  journal->buffered += count;
}

void startJournal(JournalWriter* journal) {
  const StagedImage& image = *journal->image;
  journal->path = journalPathOf(image.file, image.path.c_str());
  journal->header.imageSize = image.size;
  if (!imageIdentity(image.file, image.size, &journal->header.identity)) {
    stopRun(StopKind::imageUnreadable, "%s", IMAGE_READ_FAILURE);
  }
  journal->file = createNewFile(journal->path.c_str(), true);  // read back if the image write fails
  if (!journal->file) stopOnJournal(journal);
  journal->created = true;
  journal->buffer.resize(JOURNAL_BUFFER);
  unsigned char header[JOURNAL_HEADER_SIZE];
  encodeJournalHeader(journal->header, header);
  putJournal(journal, 0, header, sizeof header);
  noteCommitWrite(journal->noteWrite);
}

// The scan's consumer: each change becomes a record, its header written once its length is known.
void beginRecord(void* context, std::uint64_t offset) {
  auto* journal = static_cast<JournalWriter*>(context);
  if (!journal->file) startJournal(journal);
  journal->record = {offset, 0, 0, 0, journal->end + JOURNAL_RECORD_HEADER_SIZE};
  const unsigned char placeholder[JOURNAL_RECORD_HEADER_SIZE] = {};
  putJournal(journal, journal->end, placeholder, sizeof placeholder);
  journal->end += JOURNAL_RECORD_HEADER_SIZE;
  XXH3_64bits_reset(&journal->oldChecksum);
}

void addDigest(JournalWriter* journal, const unsigned char* bytes, std::size_t count) {
  unsigned char digest[JOURNAL_PIECE_DIGEST_SIZE];
  putU64(digest, journalPieceDigest(bytes, count));
  journal->digests.insert(journal->digests.end(), digest, digest + sizeof digest);
}

// The digests of the record's new bytes, piece by piece as the image's offsets cut them.
void digestNewBytes(JournalWriter* journal, const unsigned char* bytes, std::size_t count) {
  std::uint64_t at = journal->record.offset + journal->record.length;
  while (count > 0) {
    std::size_t room = JOURNAL_PIECE - static_cast<std::size_t>(at % JOURNAL_PIECE);
    std::size_t take = count < room ? count : room;
    if (journal->pieceFill == 0 && take == JOURNAL_PIECE) {
      addDigest(journal, bytes, take);
    } else {
      std::memcpy(journal->piece + journal->pieceFill, bytes, take);
      journal->pieceFill += take;
      if (take == room) {
        addDigest(journal, journal->piece, journal->pieceFill);
        journal->pieceFill = 0;
      }
    }
    at += take, bytes += take, count -= take;
  }
}

void recordBytes(void* context, const unsigned char* oldBytes, const unsigned char* newBytes, std::size_t count) {
  auto* journal = static_cast<JournalWriter*>(context);
  digestNewBytes(journal, newBytes, count);
  XXH3_64bits_update(&journal->oldChecksum, oldBytes, count);
  putJournal(journal, journal->end, oldBytes, count);
  journal->end += count;
  journal->record.length += count;
}

void endRecord(void* context) {
  auto* journal = static_cast<JournalWriter*>(context);
  JournalRecord& record = journal->record;
  record.oldChecksum = XXH3_64bits_digest(&journal->oldChecksum);
  if (journal->pieceFill > 0) addDigest(journal, journal->piece, journal->pieceFill);
  journal->pieceFill = 0;
  record.newChecksum = XXH3_64bits(journal->digests.data(), journal->digests.size());
  record.digests = journal->end;
  putJournal(journal, journal->end, journal->digests.data(), journal->digests.size());
  journal->end += journal->digests.size();
  unsigned char header[JOURNAL_RECORD_HEADER_SIZE];
  encodeRecordHeader(record, header);
  XXH3_64bits_update(&journal->recordsChecksum, header, sizeof header);
  XXH3_64bits_update(&journal->recordsChecksum, journal->digests.data(), journal->digests.size());
  journal->digests.clear();
  putJournal(journal, record.at - JOURNAL_RECORD_HEADER_SIZE, header, sizeof header);
  journal->records.push_back(record);
  noteCommitWrite(journal->noteWrite);
}

// The measure's consumer: only the sizes, and the range in progress for its piece digests.
struct JournalCount {
  CommitMeasure* measure;
  std::uint64_t offset = 0, length = 0;
};
void countRecord(void* context, std::uint64_t offset) {
  auto* count = static_cast<JournalCount*>(context);
  if (count->measure->ranges++ == 0) count->measure->journalBytes = JOURNAL_HEADER_SIZE;
  count->measure->journalBytes += JOURNAL_RECORD_HEADER_SIZE;
  count->offset = offset;
  count->length = 0;
}
void countBytes(void* context, const unsigned char*, const unsigned char*, std::size_t bytes) {
  auto* count = static_cast<JournalCount*>(context);
  count->measure->bytes += bytes;
  count->measure->journalBytes += bytes;
  count->length += bytes;
}
void countDigests(void* context) {
  auto* count = static_cast<JournalCount*>(context);
  count->measure->journalBytes += journalPieces(count->offset, count->length) * JOURNAL_PIECE_DIGEST_SIZE;
}

[[noreturn]] void stopOnImageRead(JournalWriter* journal) {
  if (journal && journal->file) {
    // Not yet complete: should its removal not reach the disc, it comes back unfinished, to be removed.
    std::fclose(journal->file);
    if (removeFile(journal->path.c_str())) syncFolderOf(journal->path.c_str());
  }
  stopRun(StopKind::imageUnreadable, "%s", IMAGE_READ_FAILURE);
}

// The file extents after the records: their digests of the disc's bytes that no record covers,
// which the image write leaves as they are.
void journalFiles(JournalWriter* journal, const std::vector<ImageExtent>& files) {
  std::vector<JournalExtent> extents = journalExtents(files, journal->image->size);
  if (!digestUncoveredBytes(journal->image->file, journal->records, &extents)) stopOnImageRead(journal);
  std::vector<unsigned char> raw(extents.size() * JOURNAL_EXTENT_SIZE);
  for (std::size_t k = 0; k < extents.size(); ++k) encodeExtent(extents[k], raw.data() + k * JOURNAL_EXTENT_SIZE);
  XXH3_64bits_update(&journal->recordsChecksum, raw.data(), raw.size());
  if (!raw.empty()) putJournal(journal, journal->end, raw.data(), raw.size());
  journal->end += raw.size();
  journal->header.extents = extents.size();
}

[[noreturn]] void stopOnImageWrite(JournalWriter* journal, std::FILE* image, std::size_t written) {
  // With the old bytes back on the disc the journal has done its work; if they could not be put
  // back, it stays for the next run to finish the job.
  if (putBackRecords(journal->file, image, journal->records.data(), written, journal->noteWrite)) {
    std::fclose(journal->file);
    removeFile(journal->path.c_str());
    stopOnWriteFailure(ImageLeft::asItWas);
  }
  std::fclose(journal->file);
  stopOnWriteFailure(ImageLeft::withJournal);
}

// Marks the journal complete, over its synced "being written" header, and syncs it and its folder.
void completeJournal(JournalWriter* journal) {
  if (!flushJournal(journal) || !syncFile(journal->file)) stopOnJournal(journal);
  journal->header.state = JOURNAL_COMPLETE;
  journal->header.records = journal->records.size();
  journal->header.recordsChecksum = XXH3_64bits_digest(&journal->recordsChecksum);
  unsigned char header[JOURNAL_HEADER_SIZE];
  encodeJournalHeader(journal->header, header);
  // Through the buffer, like every journal write: it reaches the file with the flush below.
  journal->bufferAt = 0;
  std::memcpy(journal->buffer.data(), header, sizeof header);
  journal->buffered = sizeof header;
  noteCommitWrite(journal->noteWrite);
  if (!flushJournal(journal) || !syncFile(journal->file) || !syncFolderOf(journal->path.c_str()))
    stopOnJournal(journal);
}

// The kept undo file, made before the image is touched: a second name of the complete journal
// where the file system has them, else a synced copy; a new file either way. Without it the run
// stops, the journal is removed and the image stays as it was.
bool copyJournal(JournalWriter* journal, std::FILE* copy) {
  std::vector<unsigned char> bytes(WRITE_SCRATCH);
  for (std::uint64_t at = 0; at < journal->end;) {
    std::size_t part = journal->end - at < bytes.size() ? static_cast<std::size_t>(journal->end - at) : bytes.size();
    if (!readFileAt(journal->file, at, bytes.data(), part) || std::fwrite(bytes.data(), part, 1, copy) != 1)
      return false;
    at += part;
  }
  return flushAndSync(copy);
}

void keepJournal(JournalWriter* journal, const char* keep) {
  bool kept = linkFile(journal->path.c_str(), keep);
  if (!kept) {
    std::FILE* copy = createNewFile(keep, true);
    kept = copy && copyJournal(journal, copy);
    if (copy && std::fclose(copy) != 0) kept = false;
    if (copy && !kept) removeFile(keep);
  }
  if (kept && !syncFolderOf(keep)) {
    removeFile(keep);
    kept = false;
  }
  if (!kept) {
    // The image is untouched: should the journal come back, it puts back the bytes the image holds.
    std::fclose(journal->file);
    journal->file = nullptr;
    if (removeFile(journal->path.c_str())) syncFolderOf(journal->path.c_str());
    stopRun(StopKind::undoFileUnwritable, UNDO_FILE_WRITE_FAILURE, keep);
  }
  noteCommitWrite(journal->noteWrite);
}

// The new bytes go to the image straight from the staged segments (the patch's own bytes, zeros),
// in record order, the pieces of a record gathered into one write; only a table is laid out first.
void writeNewBytes(JournalWriter* journal, StagedImage* image, const CommitOptions& options) {
  constexpr std::size_t GATHERED = 16;
  image->windowLength = 0;  // the disc changes now
  std::uint64_t total = 0, written = 0;
  for (const JournalRecord& record : journal->records) total += record.length;
  std::vector<unsigned char> scratch(WRITE_SCRATCH);
  for (std::size_t k = 0; k < journal->records.size(); ++k) {
    const JournalRecord& record = journal->records[k];
    for (std::uint64_t done = 0; done < record.length;) {
      FilePiece pieces[GATHERED];
      std::size_t count = 0;
      std::uint64_t from = done;
      bool scratchUsed = false;  // one laid-out piece per write, as they share the scratch
      while (done < record.length && count < GATHERED) {
        const unsigned char* bytes = nullptr;
        std::uint64_t part = stagedPiece(*image, record.offset + done, record.length - done, scratch.data(),
                                         scratchUsed ? 0 : scratch.size(), &bytes);
        if (part == 0) break;
        scratchUsed = scratchUsed || bytes == scratch.data();
        pieces[count++] = {bytes, static_cast<std::size_t>(part)};
        done += part;
      }
      if (!writeFilePiecesAt(image->file, record.offset + from, pieces, count))
        stopOnImageWrite(journal, image->file, k + 1);
      written += done - from;
      if (options.progress) options.progress(options.progressContext, written, total);
    }
    noteCommitWrite(journal->noteWrite);
  }
  if (!flushAndSync(image->file)) stopOnImageWrite(journal, image->file, journal->records.size());
}

// The image is on the disc: the journal goes, and never comes back complete (undo_journal.h, 6).
void finishJournal(JournalWriter* journal) {
  removeJournalForGood(journal->file, journal->path);
  journal->file = nullptr;
  noteCommitWrite(journal->noteWrite);
}

}  // namespace

void measureCommit(StagedImage* image, CommitMeasure* measure, const std::vector<ImageExtent>& files) {
  *measure = {};
  JournalCount count{measure};
  if (!scanChanges(image, ChangeConsumer{&count, countRecord, countBytes, countDigests})) stopOnImageRead(nullptr);
  if (measure->ranges > 0) measure->journalBytes += journalExtents(files, image->size).size() * JOURNAL_EXTENT_SIZE;
}

CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options) {
  JournalWriter journal;
  journal.image = image;
  journal.noteWrite = options.noteWrite;
  XXH3_64bits_reset(&journal.recordsChecksum);
  if (!scanChanges(image, ChangeConsumer{&journal, beginRecord, recordBytes, endRecord})) stopOnImageRead(&journal);
  if (journal.records.empty()) {
    // Nothing differs from the disc: nothing is written and no journal is needed.
    if (!flushAndSync(image->file)) stopOnWriteFailure();
    return {};
  }
  journalFiles(&journal, options.files);
  completeJournal(&journal);
  if (options.keepJournalAs) keepJournal(&journal, options.keepJournalAs);
  writeNewBytes(&journal, image, options);
  finishJournal(&journal);
  CommitMeasure measure;
  measure.ranges = journal.records.size();
  for (const JournalRecord& record : journal.records) measure.bytes += record.length;
  measure.journalBytes = journal.end;
  return measure;
}
