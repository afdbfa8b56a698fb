// Committing a staged image through the undo journal, and undoing an interrupted commit.
#include "image/undo_journal.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "halt/halt.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "platform/platform.h"

namespace {

// Bytes read, compared or written at a time, and the old bytes a record keeps before they go to the
// file: small, since a commit's memory comes on top of the patch and the tables.
constexpr std::uint64_t CHUNK = 256 << 10;
constexpr std::uint64_t RECORD_HELD = 256 << 10;

void putU32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t readU32(const unsigned char* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
std::uint64_t readU64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The image is read and written at offsets (readFileAt, writeFileAt), past its stream's buffer; so
// is the journal, once its records are written and flushed.
bool syncStream(std::FILE* file) { return std::fflush(file) == 0 && syncFile(file); }

struct JournalHeader {
  std::uint32_t version = JOURNAL_VERSION;
  std::uint32_t state = JOURNAL_BEING_WRITTEN;
  std::uint64_t imageSize = 0;
  std::uint64_t identity = 0;
  std::uint64_t records = 0;
  std::uint64_t recordsChecksum = 0;
};

void encodeHeader(const JournalHeader& header, unsigned char out[JOURNAL_HEADER_SIZE]) {
  std::memset(out, 0, JOURNAL_HEADER_SIZE);
  std::memcpy(out, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  putU32(out + 8, header.version);
  putU32(out + 12, header.state);
  putU64(out + 16, header.imageSize);
  putU64(out + 24, header.identity);
  putU64(out + 32, header.records);
  putU64(out + 40, header.recordsChecksum);
  putU64(out + 56, XXH3_64bits(out, 56));
}

// False when the bytes are not a journal header whose own checksum holds.
bool decodeHeader(const unsigned char in[JOURNAL_HEADER_SIZE], JournalHeader* header) {
  if (std::memcmp(in, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0 || readU64(in + 56) != XXH3_64bits(in, 56)) return false;
  header->version = readU32(in + 8);
  header->state = readU32(in + 12);
  header->imageSize = readU64(in + 16);
  header->identity = readU64(in + 24);
  header->records = readU64(in + 32);
  header->recordsChecksum = readU64(in + 40);
  return header->version == JOURNAL_VERSION;
}

// The checksum of `length` bytes of a file from `offset` on.
bool rangeChecksum(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t* checksum) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  std::vector<unsigned char> bytes(length < CHUNK ? length : CHUNK);
  for (std::uint64_t done = 0; done < length; done += CHUNK) {
    std::uint64_t part = length - done < CHUNK ? length - done : CHUNK;
    if (!readFileAt(file, offset + done, bytes.data(), part)) return false;
    XXH3_64bits_update(&state, bytes.data(), part);
  }
  *checksum = XXH3_64bits_digest(&state);
  return true;
}

// The checksum of the image's first bytes, which tell one image from another.
bool imageIdentity(std::FILE* file, std::uint64_t size, std::uint64_t* identity) {
  return rangeChecksum(file, 0, size < IDENTITY_BYTES ? size : IDENTITY_BYTES, identity);
}

// One changed range of the image, its checksums, and where its old bytes lie in the journal.
struct JournalRecord {
  std::uint64_t offset, length, oldChecksum, newChecksum, at;
};

struct JournalWriter {
  bool dry = false;  // only works out what the journal would hold
  const StagedImage* image = nullptr;
  std::FILE* file = nullptr;
  std::string path;
  bool created = false;     // the journal's file is this run's own, to remove on a stop
  bool keptAsLink = false;  // the kept undo file is a second name of the journal's file
  std::uint64_t filePosition = 0;
  std::vector<char> buffer;
  JournalHeader header;
  std::uint64_t end = JOURNAL_HEADER_SIZE;  // where the next record goes
  XXH3_state_t recordsChecksum;
  std::vector<JournalRecord> ranges;
  // The record being built: its offset, its hashes, and the old bytes not yet in the file.
  bool open = false;
  std::uint64_t recordOffset = 0, recordLength = 0, recordHeaderAt = 0;
  bool spilled = false;
  XXH3_state_t oldChecksum, newChecksum;
  std::vector<unsigned char> held;
};

[[noreturn]] void stopOnJournal(JournalWriter* journal) {
  if (journal->file) std::fclose(journal->file);
  // A name that was taken already is someone else's file: it is left as it is.
  if (journal->created) removeFile(journal->path.c_str());
  std::fprintf(messageStream(), JOURNAL_WRITE_FAILURE, journal->path.c_str());
  haltWithNotice();
}

// Records follow each other, so the journal is written through its buffer, positioned only to go
// back to the header of a long record.
void journalWrite(JournalWriter* journal, std::uint64_t at, const void* bytes, std::uint64_t count) {
  if (count == 0 || journal->dry) return;
  if (at != journal->filePosition && !seekFile64(journal->file, at)) stopOnJournal(journal);
  if (std::fwrite(bytes, count, 1, journal->file) != 1) stopOnJournal(journal);
  journal->filePosition = at + count;
  noteCommitWrite();
}

void startJournal(JournalWriter* journal) {
  const StagedImage& image = *journal->image;
  journal->path = journalPathOf(image.file, image.path.c_str());
  journal->header.imageSize = image.size;
  XXH3_64bits_reset(&journal->recordsChecksum);
  if (journal->dry) return;
  if (!imageIdentity(image.file, image.size, &journal->header.identity)) {
    std::fprintf(messageStream(), "%s", IMAGE_READ_FAILURE);
    haltWithNotice();
  }
  journal->file = createNewFile(journal->path.c_str(), true);  // read back if the image write fails
  if (!journal->file) stopOnJournal(journal);
  journal->created = true;
  journal->buffer.resize(CHUNK);
  std::setvbuf(journal->file, journal->buffer.data(), _IOFBF, journal->buffer.size());
  unsigned char header[JOURNAL_HEADER_SIZE];
  encodeHeader(journal->header, header);
  journalWrite(journal, 0, header, sizeof header);
}

void openRecord(JournalWriter* journal, std::uint64_t offset) {
  if (!journal->file && journal->path.empty()) startJournal(journal);
  journal->open = true;
  journal->recordOffset = offset;
  journal->recordLength = 0;
  journal->spilled = false;
  journal->held.clear();
  XXH3_64bits_reset(&journal->oldChecksum);
  XXH3_64bits_reset(&journal->newChecksum);
}

void appendRecord(JournalWriter* journal, const unsigned char* oldBytes, const unsigned char* newBytes,
                  std::uint64_t count) {
  XXH3_64bits_update(&journal->oldChecksum, oldBytes, count);
  XXH3_64bits_update(&journal->newChecksum, newBytes, count);
  journal->recordLength += count;
  journal->held.insert(journal->held.end(), oldBytes, oldBytes + count);
  if (journal->held.size() < RECORD_HELD) return;
  // A long record goes to the file as it comes; its header is written when its length is known.
  if (!journal->spilled) {
    journal->recordHeaderAt = journal->end;
    journal->end += JOURNAL_RECORD_HEADER_SIZE;
    journal->spilled = true;
  }
  journalWrite(journal, journal->end, journal->held.data(), journal->held.size());
  journal->end += journal->held.size();
  journal->held.clear();
}

void closeRecord(JournalWriter* journal) {
  if (!journal->open) return;
  journal->open = false;
  unsigned char header[JOURNAL_RECORD_HEADER_SIZE];
  putU64(header, journal->recordOffset);
  putU64(header + 8, journal->recordLength);
  putU64(header + 16, XXH3_64bits_digest(&journal->oldChecksum));
  putU64(header + 24, XXH3_64bits_digest(&journal->newChecksum));
  XXH3_64bits_update(&journal->recordsChecksum, header, sizeof header);
  std::uint64_t headerAt = journal->spilled ? journal->recordHeaderAt : journal->end;
  if (!journal->spilled) journal->end += JOURNAL_RECORD_HEADER_SIZE;
  journal->ranges.push_back({journal->recordOffset, journal->recordLength, XXH3_64bits_digest(&journal->oldChecksum),
                             XXH3_64bits_digest(&journal->newChecksum), headerAt + JOURNAL_RECORD_HEADER_SIZE});
  std::vector<unsigned char> out;
  if (!journal->spilled) {
    out.assign(header, header + sizeof header);
    out.insert(out.end(), journal->held.begin(), journal->held.end());
    journalWrite(journal, headerAt, out.data(), out.size());
  } else {
    journalWrite(journal, journal->end, journal->held.data(), journal->held.size());
    journalWrite(journal, headerAt, header, sizeof header);
  }
  journal->end += journal->held.size();
  journal->held.clear();
}

// Compares the staged bytes with the disc in blocks of CHANGE_BLOCK bytes (counted from the image's
// start) and journals each run of changed blocks, less the equal bytes at its two ends.
struct ChangeScan {
  JournalWriter* journal = nullptr;
  bool pending = false;  // a changed block whose trailing equal bytes may still end its record
  std::uint64_t pendingOffset = 0, pendingLength = 0;
  unsigned char pendingOld[CHANGE_BLOCK] = {}, pendingNew[CHANGE_BLOCK] = {};
};

void flushPending(ChangeScan* scan, bool last) {
  if (!scan->pending) return;
  std::uint64_t length = scan->pendingLength;
  if (last)
    while (length > 0 && scan->pendingOld[length - 1] == scan->pendingNew[length - 1]) --length;
  appendRecord(scan->journal, scan->pendingOld, scan->pendingNew, length);
  scan->pending = false;
  if (last) closeRecord(scan->journal);
}

void scanBlock(ChangeScan* scan, std::uint64_t offset, const unsigned char* oldBytes, const unsigned char* newBytes,
               std::uint64_t length) {
  if (std::memcmp(oldBytes, newBytes, length) == 0) {
    flushPending(scan, true);
    return;
  }
  std::uint64_t skip = 0;
  if (scan->pending && scan->pendingOffset + scan->pendingLength == offset) {
    flushPending(scan, false);
  } else {
    flushPending(scan, true);
    while (oldBytes[skip] == newBytes[skip]) ++skip;
    openRecord(scan->journal, offset + skip);
  }
  scan->pending = true;
  scan->pendingOffset = offset + skip;
  scan->pendingLength = length - skip;
  std::memcpy(scan->pendingOld, oldBytes + skip, length - skip);
  std::memcpy(scan->pendingNew, newBytes + skip, length - skip);
}

// Journals the changes of one stretch of staged bytes.
bool scanExtent(ChangeScan* scan, StagedImage* image, std::uint64_t from, std::uint64_t to,
                std::vector<unsigned char>* oldBytes, std::vector<unsigned char>* newBytes) {
  for (std::uint64_t at = from; at < to;) {
    std::uint64_t chunkEnd = (at / CHANGE_BLOCK) * CHANGE_BLOCK + CHUNK;
    if (chunkEnd > to) chunkEnd = to;
    std::uint64_t count = chunkEnd - at;
    if (!readFileAt(image->file, at, oldBytes->data(), count)) return false;
    stagedBytes(*image, at, newBytes->data(), count);
    for (std::uint64_t done = 0; done < count;) {
      std::uint64_t blockEnd = ((at + done) / CHANGE_BLOCK + 1) * CHANGE_BLOCK;
      std::uint64_t part = (blockEnd < chunkEnd ? blockEnd : chunkEnd) - (at + done);
      scanBlock(scan, at + done, oldBytes->data() + done, newBytes->data() + done, part);
      done += part;
    }
    at = chunkEnd;
  }
  flushPending(scan, true);
  return true;
}

// Every range that does not hold its old bytes gets them back from the journal (a torn one as well),
// and the image is synced. False when that fails too.
bool putBackRecords(std::FILE* journal, std::FILE* image, const JournalRecord* records, std::size_t count) {
  std::vector<unsigned char> bytes(CHUNK);
  for (std::size_t k = 0; k < count; ++k) {
    const JournalRecord& record = records[k];
    std::uint64_t now = 0;
    if (!rangeChecksum(image, record.offset, record.length, &now)) return false;
    if (now == record.oldChecksum) continue;
    for (std::uint64_t done = 0; done < record.length; done += CHUNK) {
      std::uint64_t part = record.length - done < CHUNK ? record.length - done : CHUNK;
      if (!readFileAt(journal, record.at + done, bytes.data(), part) ||
          !writeFileAt(image, record.offset + done, bytes.data(), part))
        return false;
    }
    noteCommitWrite();
  }
  return syncStream(image);
}

[[noreturn]] void stopOnImageWrite(JournalWriter* journal, std::FILE* image, std::size_t written) {
  // With the old bytes back on the disc the journal has done its work; if they could not be put
  // back, it stays for the next run to finish the job.
  if (std::fflush(journal->file) == 0 && putBackRecords(journal->file, image, journal->ranges.data(), written)) {
    std::fclose(journal->file);
    removeFile(journal->path.c_str());
  } else {
    std::fclose(journal->file);
  }
  stopOnWriteFailure();
}

void writeNewBytes(JournalWriter* journal, StagedImage* image, const CommitOptions& options,
                   std::vector<unsigned char>* buffer) {
  std::uint64_t total = 0, written = 0;
  for (const JournalRecord& range : journal->ranges) total += range.length;
  std::vector<unsigned char>& bytes = *buffer;
  for (std::size_t k = 0; k < journal->ranges.size(); ++k) {
    const JournalRecord& range = journal->ranges[k];
    for (std::uint64_t done = 0; done < range.length; done += CHUNK) {
      std::uint64_t part = range.length - done < CHUNK ? range.length - done : CHUNK;
      stagedBytes(*image, range.offset + done, bytes.data(), part);
      if (!writeFileAt(image->file, range.offset + done, bytes.data(), part)) stopOnImageWrite(journal, image->file, k + 1);
      written += part;
      if (options.progress) options.progress(written, total);
    }
    noteCommitWrite();
  }
  if (!syncStream(image->file)) stopOnImageWrite(journal, image->file, journal->ranges.size());
}

// Copies the rest of `in` into `out` and syncs it.
bool copyStream(std::FILE* in, std::FILE* out) {
  std::vector<unsigned char> bytes(CHUNK);
  for (std::size_t got = 0; (got = std::fread(bytes.data(), 1, bytes.size(), in)) > 0;)
    if (std::fwrite(bytes.data(), got, 1, out) != 1) return false;
  return !std::ferror(in) && syncStream(out);
}

// The kept undo file, made before the image is touched: a second name of the complete journal
// where the file system has them, else a synced copy; a new file either way. Without it the run
// stops, the journal is removed and the image stays as it was.
void keepJournal(JournalWriter* journal, const char* keep) {
  journal->keptAsLink = linkFile(journal->path.c_str(), keep);
  bool kept = journal->keptAsLink;
  if (!kept) {
    std::FILE* copy = createNewFile(keep, true);
    kept = copy && std::fseek(journal->file, 0, SEEK_SET) == 0 && copyStream(journal->file, copy);
    if (copy && std::fclose(copy) != 0) kept = false;
    if (copy && !kept) removeFile(keep);
  }
  if (kept && !syncFolderOf(keep)) {
    removeFile(keep);
    kept = false;
  }
  if (!kept) {
    std::fclose(journal->file);
    journal->file = nullptr;
    removeFile(journal->path.c_str());
    syncFolderOf(journal->path.c_str());
    std::fprintf(messageStream(), UNDO_FILE_WRITE_FAILURE, keep);
    haltWithNotice();
  }
  noteCommitWrite();
}

void finishJournal(JournalWriter* journal) {
  std::fclose(journal->file);
  journal->file = nullptr;
  if (!removeFile(journal->path.c_str())) {
    // A complete journal left behind would undo this run the next time: mark it unfinished instead.
    // A kept undo file that is the same file would be marked too: then the journal stays, and the
    // next run undoes this one, as the kept file says.
    std::FILE* file = journal->keptAsLink ? nullptr : openFile(journal->path.c_str(), "r+b");
    unsigned char header[JOURNAL_HEADER_SIZE];
    journal->header.state = JOURNAL_BEING_WRITTEN;
    encodeHeader(journal->header, header);
    bool marked = file && writeFileAt(file, 0, header, sizeof header) && syncStream(file);
    if (file) std::fclose(file);
    if (!marked) {
      std::fprintf(messageStream(), JOURNAL_WRITE_FAILURE, journal->path.c_str());
      haltWithNotice();
    }
  }
  syncFolderOf(journal->path.c_str());
  noteCommitWrite();
}

// --- Recovery ---

[[noreturn]] void stopOnMismatch(std::FILE* journal, const std::string& path) {
  if (journal) std::fclose(journal);
  std::fprintf(messageStream(), JOURNAL_MISMATCH, path.c_str());
  haltWithNotice();
}

// Reads every record and checks it against its checksums; false when anything does not hold.
bool readRecords(std::FILE* journal, const JournalHeader& header, std::vector<JournalRecord>* records) {
  XXH3_state_t headers;
  XXH3_64bits_reset(&headers);
  std::vector<unsigned char> bytes(CHUNK);
  std::uint64_t at = JOURNAL_HEADER_SIZE;
  for (std::uint64_t k = 0; k < header.records; ++k) {
    unsigned char raw[JOURNAL_RECORD_HEADER_SIZE];
    if (!readFileAt(journal, at, raw, sizeof raw)) return false;
    XXH3_64bits_update(&headers, raw, sizeof raw);
    JournalRecord record{readU64(raw), readU64(raw + 8), readU64(raw + 16), readU64(raw + 24), at + sizeof raw};
    if (record.offset > header.imageSize || record.length > header.imageSize - record.offset) return false;
    XXH3_state_t old;
    XXH3_64bits_reset(&old);
    for (std::uint64_t done = 0; done < record.length; done += CHUNK) {
      std::uint64_t part = record.length - done < CHUNK ? record.length - done : CHUNK;
      if (!readFileAt(journal, record.at + done, bytes.data(), part)) return false;
      XXH3_64bits_update(&old, bytes.data(), part);
    }
    if (XXH3_64bits_digest(&old) != record.oldChecksum) return false;
    records->push_back(record);
    at = record.at + record.length;
  }
  return XXH3_64bits_digest(&headers) == header.recordsChecksum;
}

std::uint64_t fileSize(std::FILE* file) {
  std::int64_t end = seekFileEnd64(file) ? tellFile64(file) : -1;
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// Whether a journal's header names this image: its size and the checksum of its first bytes.
bool journalOfImage(const JournalHeader& header, std::FILE* image) {
  std::uint64_t identity = 0;
  std::uint64_t imageSize = fileSize(image);
  return header.imageSize == imageSize && imageIdentity(image, imageSize, &identity) && identity == header.identity;
}

void removeJournal(const std::string& path) {
  removeFile(path.c_str());
  syncFolderOf(path.c_str());
}


// Journals every change of the staged image (or, for a dry journal, works out its records).
void journalChanges(StagedImage* image, JournalWriter* journal, std::vector<unsigned char>* oldBytes,
                    std::vector<unsigned char>* newBytes) {
  ChangeScan scan;
  scan.journal = journal;
  // Neighbouring segments form one stretch of staged bytes.
  for (auto it = image->segments.begin(); it != image->segments.end();) {
    std::uint64_t from = it->first, to = from + it->second.length;
    for (++it; it != image->segments.end() && it->first == to; ++it) to += it->second.length;
    if (!scanExtent(&scan, image, from, to, oldBytes, newBytes)) {
      if (journal->file) {
        std::fclose(journal->file);
        removeJournal(journal->path);
      }
      std::fprintf(messageStream(), "%s", IMAGE_READ_FAILURE);
      haltWithNotice();
    }
  }
}

CommitMeasure measureOf(const JournalWriter& journal) {
  CommitMeasure measure;
  measure.ranges = journal.ranges.size();
  for (const JournalRecord& range : journal.ranges) measure.bytes += range.length;
  measure.journalBytes = journal.ranges.empty() ? 0 : journal.end;
  return measure;
}

}  // namespace

std::string journalPathOf(std::FILE* image, const char* imagePath) {
  std::string resolved;
  if (!resolvedPathOf(image, imagePath, &resolved)) resolved = imagePath;
  return resolved + JOURNAL_SUFFIX;
}

void lockImageForRun(std::FILE* image) {
  if (lockFileExclusive(image)) return;
  std::fprintf(messageStream(), "%s", IMAGE_IN_USE);
  haltWithNotice();
}

JournalPresence journalPresenceOf(const std::string& journalPath) {
  bool missing = false;
  std::FILE* journal = openOwnFileForReading(journalPath.c_str(), &missing);
  if (!journal) return missing ? JournalPresence::none : JournalPresence::foreign;
  std::fclose(journal);
  return JournalPresence::journal;
}

bool journalCanBeCreated(const std::string& journalPath) {
  std::FILE* probe = createNewFile(journalPath.c_str(), true);
  if (!probe) return false;
  std::fclose(probe);
  removeFile(journalPath.c_str());
  return true;
}

void measureCommit(StagedImage* image, CommitMeasure* measure) {
  JournalWriter journal;
  journal.dry = true;
  journal.image = image;
  std::vector<unsigned char> oldBytes(CHUNK), newBytes(CHUNK);
  journalChanges(image, &journal, &oldBytes, &newBytes);
  *measure = measureOf(journal);
}

CommitMeasure commitStagedImage(StagedImage* image, const CommitOptions& options) {
  JournalWriter journal;
  journal.image = image;
  std::vector<unsigned char> oldBytes(CHUNK), newBytes(CHUNK);
  journalChanges(image, &journal, &oldBytes, &newBytes);
  if (journal.ranges.empty()) {
    // Nothing differs from the disc: nothing is written and no journal is needed.
    if (!syncStream(image->file)) stopOnWriteFailure();
    return {};
  }
  journal.header.state = JOURNAL_COMPLETE;
  journal.header.records = journal.ranges.size();
  journal.header.recordsChecksum = XXH3_64bits_digest(&journal.recordsChecksum);
  unsigned char header[JOURNAL_HEADER_SIZE];
  encodeHeader(journal.header, header);
  if (!syncStream(journal.file)) stopOnJournal(&journal);
  journalWrite(&journal, 0, header, sizeof header);
  if (!syncStream(journal.file) || !syncFolderOf(journal.path.c_str())) stopOnJournal(&journal);
  if (options.keepJournalAs) keepJournal(&journal, options.keepJournalAs);
  writeNewBytes(&journal, image, options, &newBytes);
  finishJournal(&journal);
  return measureOf(journal);
}

bool undoJournalOf(std::FILE* image, const char* imagePath) {
  std::string path = journalPathOf(image, imagePath);
  bool missing = false;
  std::FILE* journal = openOwnFileForReading(path.c_str(), &missing);
  if (!journal) {
    if (missing) return false;  // a name too long to exist has no journal either
    std::fprintf(messageStream(), JOURNAL_NOT_OURS, path.c_str());
    haltWithNotice();
  }
  unsigned char raw[JOURNAL_HEADER_SIZE];
  std::uint64_t length = fileSize(journal);
  JournalHeader header;
  // The complete header is written only over a synced one, and the image only after it: a journal
  // that is too short for a header, or does not begin with the magic (a first page that never
  // reached the disc), belongs to a run that wrote nothing.
  bool unfinished = length < JOURNAL_HEADER_SIZE;
  if (!unfinished) {
    if (!readFileAt(journal, 0, raw, sizeof raw)) stopOnMismatch(journal, path);
    unfinished = std::memcmp(raw, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0;
  }
  if (!unfinished) {
    if (!decodeHeader(raw, &header)) stopOnMismatch(journal, path);
    unfinished = header.state == JOURNAL_BEING_WRITTEN;
  }
  if (unfinished) {
    // The run stopped before it wrote the image: the journal holds nothing to put back.
    std::fclose(journal);
    removeJournal(path);
    return false;
  }
  std::vector<JournalRecord> records;
  if (header.state != JOURNAL_COMPLETE || !journalOfImage(header, image) || !readRecords(journal, header, &records))
    stopOnMismatch(journal, path);
  if (!putBackRecords(journal, image, records.data(), records.size())) {
    std::fclose(journal);
    stopOnWriteFailure();
  }
  std::fclose(journal);
  removeJournal(path);
  noteCommitWrite();
  return true;
}

void recoverInterruptedRun(std::FILE* image, const char* imagePath) {
  if (undoJournalOf(image, imagePath)) std::fprintf(messageStream(), "%s", RUN_UNDONE);
}

UndoCheck checkUndoFile(const char* undoPath, std::FILE* image) {
  UndoCheck check;
  bool notRegular = false;
  std::FILE* undo = openRegularFileForReading(undoPath, &notRegular);
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  if (!undo) return check;  // state: unreadable
  std::vector<JournalRecord> records;
  if (!readFileAt(undo, 0, raw, sizeof raw) || !decodeHeader(raw, &header) || header.state != JOURNAL_COMPLETE) {
    check.state = UndoState::damaged;
  } else if (!journalOfImage(header, image)) {
    check.state = UndoState::otherImage;
  } else if (!readRecords(undo, header, &records)) {
    check.state = UndoState::damaged;
  } else {
    check.state = UndoState::alreadyUndone;
    for (std::size_t k = 0; k < records.size(); ++k) {
      const JournalRecord& record = records[k];
      std::uint64_t now = 0;
      if (!rangeChecksum(image, record.offset, record.length, &now)) now = ~record.newChecksum;
      check.ranges += 1;
      check.bytes += record.length;
      if (now == record.oldChecksum) continue;
      if (now == record.newChecksum) {
        if (check.state == UndoState::alreadyUndone) check.state = UndoState::applicable;
        continue;
      }
      if (check.state == UndoState::differs) continue;
      check.state = UndoState::differs;
      check.range = k;
      check.offset = record.offset;
      check.length = record.length;
    }
  }
  std::fclose(undo);
  return check;
}

void undoWithFile(const char* undoPath, std::FILE* image, const char* imagePath) {
  // The undo file becomes the image's journal: cut off, the next run finishes putting it back. It is
  // copied under a new name of the journal's length, so that every image with a journal name can
  // also be undone, and renamed only when whole and synced.
  std::string journal = journalPathOf(image, imagePath);
  std::string base = journal.substr(0, journal.size() - std::strlen(JOURNAL_SUFFIX));
  std::string part;
  std::FILE* out = nullptr;
  for (unsigned attempt = 0; attempt < 64 && !out; ++attempt) {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t mix[2] = {seed, attempt};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".vt2%04x", static_cast<unsigned>(XXH3_64bits(mix, sizeof mix) & 0xFFFF));
    part = base + suffix;
    out = createNewFile(part.c_str(), true);
    if (!out && errno != EEXIST) break;
  }
  bool notRegular = false;
  std::FILE* in = out ? openRegularFileForReading(undoPath, &notRegular) : nullptr;
  bool copied = in && copyStream(in, out);
  if (in) std::fclose(in);
  if (out && std::fclose(out) != 0) copied = false;
  if (!copied || !renameNoReplace(part.c_str(), journal.c_str()) || !syncFolderOf(journal.c_str())) {
    if (out) removeFile(part.c_str());
    std::fprintf(messageStream(), JOURNAL_WRITE_FAILURE, journal.c_str());
    haltWithNotice();
  }
  noteCommitWrite();
  undoJournalOf(image, imagePath);
}
