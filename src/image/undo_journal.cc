// The undo journal's format, and undoing a commit that was cut off.
#include "image/undo_journal.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "halt/halt.h"
#include "image/image_sectors.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

// Bytes read or written at a time: small, since a recovery's memory comes on top of the patch.
constexpr std::uint64_t CHUNK = 256 << 10;

// Takes the journal still open and closes it before the message. Control does not come back from
// here, so readJournalOf goes on past its checks only with a journal that passed them.
[[noreturn]] void stopOnMismatch(std::FILE* journal, const std::string& path) {
  if (journal) std::fclose(journal);
  std::fprintf(messageStream(), JOURNAL_MISMATCH, path.c_str());
  haltWithNotice();
}

// A failed seek, a failed tell and an empty file all give 0, so a caller cannot tell them apart.
// The stream is left at its end.
std::uint64_t fileSize(std::FILE* file) {
  std::int64_t end = seekFileEnd64(file) ? tellFile64(file) : -1;
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// The folder is synced after the removal because a removed name can come back after a power cut
// until its folder reaches the disc, and the next run would then find the old journal.
void removeJournal(const std::string& path) {
  removeFile(path.c_str());
  syncFolderOf(path.c_str());
}

}  // namespace

// The clearing comes first so that bytes 48 to 55 are zero, and the checksum last because it
// covers bytes 0 to 55, the magic and the state among them. A change of state therefore needs the
// whole header encoded again.
void encodeJournalHeader(const JournalHeader& header, unsigned char out[JOURNAL_HEADER_SIZE]) {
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

// The magic and the checksum are tested before a field is stored, so a failure there leaves
// `*header` as it was. Another version also gives false, but with the fields already filled in.
bool decodeJournalHeader(const unsigned char in[JOURNAL_HEADER_SIZE], JournalHeader* header) {
  if (std::memcmp(in, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0 || readU64(in + 56) != XXH3_64bits(in, 56)) return false;
  header->version = readU32(in + 8);
  header->state = readU32(in + 12);
  header->imageSize = readU64(in + 16);
  header->identity = readU64(in + 24);
  header->records = readU64(in + 32);
  header->recordsChecksum = readU64(in + 40);
  return header->version == JOURNAL_VERSION;
}

// `at` is not written: it is a place in the journal, which readJournalRecords works out again as
// it walks the records.
void encodeRecordHeader(const JournalRecord& record, unsigned char out[JOURNAL_RECORD_HEADER_SIZE]) {
  putU64(out, record.offset);
  putU64(out + 8, record.length);
  putU64(out + 16, record.oldChecksum);
  putU64(out + 24, record.newChecksum);
}

// The flush has to come first, since a sync reaches only what has left the stream's own buffer. A
// failed flush skips the sync.
bool flushAndSync(std::FILE* file) { return std::fflush(file) == 0 && syncFile(file); }

// Hashing in pieces gives the same checksum as hashing the range at once: 600 KiB are read as 256,
// 256 and 88 KiB. A length of 0 reads nothing and gives the checksum of no bytes. `*checksum` is
// set only on success.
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

// An image shorter than IDENTITY_BYTES is hashed whole instead of failing on a read past its end.
bool imageIdentity(std::FILE* image, std::uint64_t size, std::uint64_t* identity) {
  return rangeChecksum(image, 0, size < IDENTITY_BYTES ? size : IDENTITY_BYTES, identity);
}

// The size is compared first, so an image of another size is refused without being read. A failed
// read also counts as no match.
bool journalOfImage(const JournalHeader& header, std::FILE* image) {
  std::uint64_t identity = 0;
  std::uint64_t imageSize = fileSize(image);
  return header.imageSize == imageSize && imageIdentity(image, imageSize, &identity) && identity == header.identity;
}

// Each record begins where the old bytes of the one before it end, so the walk cannot skip a bad
// one. On false, `records` may already hold the records before the failure and must not be used.
bool readJournalRecords(std::FILE* journal, const JournalHeader& header, std::vector<JournalRecord>* records) {
  XXH3_state_t headers;
  XXH3_64bits_reset(&headers);
  std::vector<unsigned char> bytes(CHUNK);
  std::uint64_t at = JOURNAL_HEADER_SIZE;
  for (std::uint64_t k = 0; k < header.records; ++k) {
    unsigned char raw[JOURNAL_RECORD_HEADER_SIZE];
    if (!readFileAt(journal, at, raw, sizeof raw)) return false;
    // One running checksum takes in all record headers and is compared only after the last. It is
    // what covers newChecksum, which is not compared with anything else here.
    XXH3_64bits_update(&headers, raw, sizeof raw);
    // The old bytes follow their 32-byte header: the first record's header is at 64 and its bytes
    // at 96. If it holds 100 bytes, the next header is at 196.
    JournalRecord record{readU64(raw), readU64(raw + 8), readU64(raw + 16), readU64(raw + 24), at + sizeof raw};
    // Written as a subtraction because offset + length could wrap around. With an image of 1000
    // bytes, offset 900 allows a length of 100 but not 101, and offset 1000 only a length of 0.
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

// Ranges that already hold their old bytes are skipped, so a recovery that was itself cut off can
// simply be repeated. On false some ranges may be restored and others not, so the journal is still
// needed.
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
    // Called once for a range that was written, after its last piece, and not for a skipped range.
    noteCommitWrite();
  }
  // Synced even when every range was skipped, since an earlier recovery may have written them
  // without reaching its sync. The caller removes the journal only after this succeeds.
  return flushAndSync(image);
}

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

// The probe is closed before it is removed, since Windows can refuse to remove an open file.
bool journalCanBeCreated(const std::string& journalPath) {
  std::FILE* probe = createNewFile(journalPath.c_str(), true);
  if (!probe) return false;
  std::fclose(probe);
  removeFile(journalPath.c_str());
  return true;
}

// `*found` is set only for a complete journal, which the caller then has to close. In the other
// cases that return, both outputs stay untouched.
JournalFound readJournalOf(std::FILE* image, const std::string& path, std::FILE** found,
                           std::vector<JournalRecord>* records) {
  bool missing = false;
  std::FILE* journal = openOwnFileForReading(path.c_str(), &missing);
  if (!journal) {
    if (missing) return JournalFound::none;  // a name too long to exist has no journal either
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
  // From here on the magic is present, so a header that does not decode stops the run instead of
  // passing as unfinished.
  if (!unfinished) {
    if (!decodeJournalHeader(raw, &header)) stopOnMismatch(journal, path);
    unfinished = header.state == JOURNAL_BEING_WRITTEN;
  }
  if (unfinished) {
    std::fclose(journal);
    return JournalFound::unfinished;
  }
  // A state other than the two known ones is a mismatch. The image is compared before the records,
  // so another image's journal is refused without reading all its old bytes.
  if (header.state != JOURNAL_COMPLETE || !journalOfImage(header, image) || !readJournalRecords(journal, header, records))
    stopOnMismatch(journal, path);
  *found = journal;
  return JournalFound::complete;
}

bool undoJournalOf(std::FILE* image, const char* imagePath) {
  std::string path = journalPathOf(image, imagePath);
  std::FILE* journal = nullptr;
  std::vector<JournalRecord> records;
  JournalFound found = readJournalOf(image, path, &journal, &records);
  // The run stopped before it wrote the image: the journal holds nothing to put back.
  if (found == JournalFound::unfinished) removeJournal(path);
  if (found != JournalFound::complete) return false;
  // A failure leaves the journal in place, so its old bytes are there for another attempt.
  if (!putBackRecords(journal, image, records.data(), records.size())) {
    std::fclose(journal);
    stopOnWriteFailure();
  }
  std::fclose(journal);
  removeJournal(path);
  noteCommitWrite();
  return true;
}

// The notice appears only when a complete journal was put back; no journal or an unfinished one
// passes silently.
void recoverInterruptedRun(std::FILE* image, const char* imagePath) {
  if (undoJournalOf(image, imagePath)) std::fprintf(messageStream(), "%s", RUN_UNDONE);
}
