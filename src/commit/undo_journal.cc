// The undo journal's format, and undoing a commit that was cut off.
#include "commit/undo_journal.h"

#include <algorithm>
#include <cerrno>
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
// Uncovered stretches of file extents at most this far apart are read with one read: a read of its
// own would cost more than copying the bytes between them.
constexpr std::uint64_t NEAR_STRETCH = 8 << 10;

[[noreturn]] void stopOnMismatch(std::FILE* journal, const std::string& path) {
  if (journal) std::fclose(journal);
  stopRun(StopKind::journalMismatch, JOURNAL_MISMATCH, path.c_str());
}

// A failed seek or tell gives 0, as an empty file does. The file position is left moved, so later
// reads must name their own offset, as readFileAt does.
std::uint64_t fileSize(std::FILE* file) {
  std::int64_t end = seekFileEnd64(file) ? tellFile64(file) : -1;
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// The stretch of a record from `done` on that one pass takes: at most CHUNK bytes, ending where a
// piece ends (or the record does).
std::uint64_t chunkOf(const JournalRecord& record, std::uint64_t done) {
  // The first chunk of a record that starts inside a piece is cut short, so that later ones begin
  // on a piece's border. Were a piece 4096 bytes, a record at offset 10 would take 262144 - 10 =
  // 262134 bytes first, and its next chunk would begin at 262144. This needs CHUNK to be a
  // multiple of JOURNAL_PIECE.
  std::uint64_t rest = record.length - done, room = CHUNK - (record.offset + done) % JOURNAL_PIECE;
  return rest < room ? rest : room;
}

// The length of the piece that begins at image offset `at`, within `count` bytes.
std::size_t pieceAt(std::uint64_t at, std::size_t count) {
  // Pieces are counted from the image's start, not the record's, so a record's first and last
  // piece may be shorter than JOURNAL_PIECE.
  std::size_t room = JOURNAL_PIECE - static_cast<std::size_t>(at % JOURNAL_PIECE);
  return count < room ? count : room;
}

// The digests of the pieces of `count` bytes that lie at image offset `at`, appended to `out`.
void appendPieceDigests(const unsigned char* bytes, std::uint64_t at, std::size_t count,
                        std::vector<unsigned char>* out) {
  for (std::size_t k = 0; k < count;) {
    std::size_t part = pieceAt(at + k, count - k);
    unsigned char digest[JOURNAL_PIECE_DIGEST_SIZE];
    putU64(digest, journalPieceDigest(bytes + k, part));
    out->insert(out->end(), digest, digest + sizeof digest);
    k += part;
  }
}

// A stretch of a file extent that no record covers.
struct Uncovered {
  std::uint64_t offset, length;
  std::size_t extent;
};

// Every extent's uncovered stretches, in offset order: both lists are in offset order, so one pass
// over each finds them.
std::vector<Uncovered> uncoveredStretches(const std::vector<JournalRecord>& records,
                                          const std::vector<JournalExtent>& extents) {
  std::vector<Uncovered> stretches;
  stretches.reserve(extents.size());
  std::size_t first = 0;  // the first record that ends after the extent's start
  for (std::size_t e = 0; e < extents.size(); ++e) {
    std::uint64_t at = extents[e].offset, end = at + extents[e].length;
    while (first < records.size() && records[first].offset + records[first].length <= at) ++first;
    for (std::size_t r = first; at < end; ++r) {
      std::uint64_t covered = r < records.size() && records[r].offset < end ? records[r].offset : end;
      if (covered > at) stretches.push_back({at, covered - at, e});
      if (covered == end) break;
      at = std::max(at, records[r].offset + records[r].length);
    }
  }
  return stretches;
}

// Every piece of the record holds its old bytes or its new ones (by their digest).
bool recordMatchesImage(std::FILE* journal, const JournalRecord& record, std::FILE* image) {
  std::vector<unsigned char> now(CHUNK), old(CHUNK), digests((CHUNK / JOURNAL_PIECE + 1) * JOURNAL_PIECE_DIGEST_SIZE);
  std::uint64_t digestAt = record.digests;
  for (std::uint64_t done = 0; done < record.length;) {
    std::size_t part = static_cast<std::size_t>(chunkOf(record, done));
    std::uint64_t from = record.offset + done;
    std::size_t digestBytes = static_cast<std::size_t>(journalPieces(from, part)) * JOURNAL_PIECE_DIGEST_SIZE;
    readImageAt(image, from, now.data(), part);
    if (!readFileAt(journal, record.at + done, old.data(), part) ||
        !readFileAt(journal, digestAt, digests.data(), digestBytes))
      return false;
    const unsigned char* digest = digests.data();
    for (std::size_t begin = 0; begin < part; digest += JOURNAL_PIECE_DIGEST_SIZE) {
      std::size_t count = pieceAt(from + begin, part - begin);
      if (std::memcmp(now.data() + begin, old.data() + begin, count) != 0 &&
          journalPieceDigest(now.data() + begin, count) != readU64(digest))
        return false;
      begin += count;
    }
    digestAt += digestBytes;
    done += part;
  }
  return true;
}

// Marks a journal "being written" in place, over its own header, and syncs it.
bool markUnfinished(std::FILE* file) {
  // The header is decoded and encoded again, not patched, because its checksum covers the state. A
  // header that does not decode is left as it is.
  unsigned char raw[JOURNAL_HEADER_SIZE];
  JournalHeader header;
  if (!readFileAt(file, 0, raw, sizeof raw) || !decodeJournalHeader(raw, &header)) return false;
  header.state = JOURNAL_BEING_WRITTEN;
  encodeJournalHeader(header, raw);
  return writeFileAt(file, 0, raw, sizeof raw) && flushAndSync(file);
}

// A first page that never reached the disc reads as zeros.
bool onlyZeros(const unsigned char* bytes, std::size_t count) {
  // Comparing the bytes with themselves shifted by one shows that each equals its neighbour, so a
  // zero first byte makes all of them zero. For 0 0 5 it compares 0 0 with 0 5 and fails. No bytes
  // at all count as zeros.
  return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

}  // namespace

std::uint64_t journalPieces(std::uint64_t offset, std::uint64_t length) {
  // Counts the pieces touched, not the full ones: two bytes starting at JOURNAL_PIECE - 1 touch
  // two pieces (1 - 0 + 1). Length 0 is taken apart because offset + length - 1 would wrap at
  // offset 0.
  return length == 0 ? 0 : (offset + length - 1) / JOURNAL_PIECE - offset / JOURNAL_PIECE + 1;
}

std::uint64_t journalPieceDigest(const unsigned char* bytes, std::size_t count) { return XXH3_64bits(bytes, count); }

void encodeJournalHeader(const JournalHeader& header, unsigned char out[JOURNAL_HEADER_SIZE]) {
  std::memset(out, 0, JOURNAL_HEADER_SIZE);
  std::memcpy(out, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  putU32(out + 8, header.version);
  putU32(out + 12, header.state);
  putU64(out + 16, header.imageSize);
  putU64(out + 24, header.identity);
  putU64(out + 32, header.records);
  putU64(out + 40, header.recordsChecksum);
  putU64(out + 48, header.extents);
  putU64(out + 56, XXH3_64bits(out, 56));
}

bool decodeJournalHeader(const unsigned char in[JOURNAL_HEADER_SIZE], JournalHeader* header) {
  if (std::memcmp(in, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0 || readU64(in + 56) != XXH3_64bits(in, 56))
    return false;
  header->version = readU32(in + 8);
  header->state = readU32(in + 12);
  header->imageSize = readU64(in + 16);
  header->identity = readU64(in + 24);
  header->records = readU64(in + 32);
  header->recordsChecksum = readU64(in + 40);
  header->extents = header->version == JOURNAL_VERSION ? readU64(in + 48) : 0;
  return header->version == JOURNAL_VERSION || header->version == JOURNAL_VERSION_WITHOUT_FILES ||
         header->version == JOURNAL_VERSION_WITHOUT_PIECES;
}

// Where the old bytes and the digests lie is not stored: readJournalRecords works `at` and
// `digests` out again from the lengths as it walks the file.
void encodeRecordHeader(const JournalRecord& record, unsigned char out[JOURNAL_RECORD_HEADER_SIZE]) {
  putU64(out, record.offset);
  putU64(out + 8, record.length);
  putU64(out + 16, record.oldChecksum);
  putU64(out + 24, record.newChecksum);
}

void encodeExtent(const JournalExtent& extent, unsigned char out[JOURNAL_EXTENT_SIZE]) {
  putU64(out, extent.offset);
  putU64(out + 8, extent.length);
  putU64(out + 16, extent.digest);
}

std::vector<JournalExtent> journalExtents(const std::vector<ImageExtent>& files, std::uint64_t imageSize) {
  std::vector<JournalExtent> extents;
  extents.reserve(files.size());
  for (const ImageExtent& file : files) {
    if (file.offset >= imageSize || file.length == 0) continue;
    extents.push_back({file.offset, std::min(file.length, imageSize - file.offset)});
  }
  std::sort(extents.begin(), extents.end(),
            [](const JournalExtent& a, const JournalExtent& b) { return a.offset < b.offset; });
  std::size_t kept = 0;
  for (const JournalExtent& extent : extents) {
    JournalExtent* last = kept > 0 ? &extents[kept - 1] : nullptr;
    if (last && extent.offset <= last->offset + last->length) {
      last->length = std::max(last->length, extent.offset + extent.length - last->offset);
    } else {
      extents[kept++] = extent;
    }
  }
  extents.resize(kept);
  return extents;
}

bool digestUncoveredBytes(std::FILE* image, const std::vector<JournalRecord>& records,
                          std::vector<JournalExtent>* extents) {
  const std::vector<Uncovered> stretches = uncoveredStretches(records, *extents);
  const std::uint64_t none = XXH3_64bits(nullptr, 0);
  for (JournalExtent& extent : *extents) extent.digest = none;
  if (stretches.empty()) return true;
  std::vector<unsigned char> bytes(CHUNK);
  XXH3_state_t state;
  std::size_t current = extents->size();  // the extent whose stretches are being hashed
  for (std::size_t k = 0; k < stretches.size();) {
    // One read for this stretch and the near ones after it that fit beside it; a long one alone,
    // a buffer at a time.
    std::uint64_t from = stretches[k].offset, to = from + stretches[k].length;
    std::size_t last = k + 1;
    while (last < stretches.size() && stretches[last].offset - to <= NEAR_STRETCH &&
           stretches[last].offset + stretches[last].length - from <= CHUNK) {
      to = stretches[last].offset + stretches[last].length;
      ++last;
    }
    if (to - from <= CHUNK && !readFileAt(image, from, bytes.data(), static_cast<std::size_t>(to - from))) return false;
    for (; k < last; ++k) {
      const Uncovered& stretch = stretches[k];
      if (stretch.extent != current) {
        if (current < extents->size()) (*extents)[current].digest = XXH3_64bits_digest(&state);
        XXH3_64bits_reset(&state);
        current = stretch.extent;
      }
      if (to - from <= CHUNK) {
        XXH3_64bits_update(&state, bytes.data() + (stretch.offset - from), static_cast<std::size_t>(stretch.length));
        continue;
      }
      for (std::uint64_t done = 0; done < stretch.length; done += CHUNK) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(stretch.length - done, CHUNK));
        if (!readFileAt(image, stretch.offset + done, bytes.data(), part)) return false;
        XXH3_64bits_update(&state, bytes.data(), part);
      }
    }
  }
  if (current < extents->size()) (*extents)[current].digest = XXH3_64bits_digest(&state);
  return true;
}

std::size_t firstChangedExtent(std::FILE* image, const std::vector<JournalRecord>& records,
                               const std::vector<JournalExtent>& extents) {
  std::vector<JournalExtent> now = extents;
  errno = 0;
  if (!digestUncoveredBytes(image, records, &now))
    stopRun(StopKind::imageUnreadable, IMAGE_READ_CAUSE, readFailureCause(errno).c_str());
  std::size_t k = 0;
  while (k < extents.size() && now[k].digest == extents[k].digest) ++k;
  return k;
}

std::uint64_t newChecksumNow(std::FILE* image, std::uint32_t version, const JournalRecord& record) {
  std::uint64_t checksum = 0;
  if (version != JOURNAL_VERSION) {
    rangeChecksum(image, record.offset, record.length, &checksum);
    return checksum;
  }
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  std::vector<unsigned char> now(CHUNK), digests;
  for (std::uint64_t done = 0; done < record.length;) {
    std::size_t part = static_cast<std::size_t>(chunkOf(record, done));
    readImageAt(image, record.offset + done, now.data(), part);
    digests.clear();
    appendPieceDigests(now.data(), record.offset + done, part, &digests);
    XXH3_64bits_update(&state, digests.data(), digests.size());
    done += part;
  }
  return XXH3_64bits_digest(&state);
}

bool flushAndSync(std::FILE* file) { return std::fflush(file) == 0 && syncFile(file); }

void readImageAt(std::FILE* image, std::uint64_t offset, void* bytes, std::size_t count) {
  errno = 0;
  if (!readFileAt(image, offset, bytes, count))
    stopRun(StopKind::imageUnreadable, IMAGE_READ_CAUSE, readFailureCause(errno).c_str());
}

bool rangeChecksum(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::uint64_t* checksum) {
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  std::vector<unsigned char> bytes(length < CHUNK ? length : CHUNK);
  for (std::uint64_t done = 0; done < length; done += CHUNK) {
    std::uint64_t part = length - done < CHUNK ? length - done : CHUNK;
    readImageAt(file, offset + done, bytes.data(), part);
    XXH3_64bits_update(&state, bytes.data(), part);
  }
  *checksum = XXH3_64bits_digest(&state);
  return true;
}

// Just the first IDENTITY_BYTES count, or the whole of a shorter image. Bytes written beyond them
// leave the identity as it was, so a partly written image can still be matched to its journal.
bool imageIdentity(std::FILE* image, std::uint64_t size, std::uint64_t* identity) {
  return rangeChecksum(image, 0, size < IDENTITY_BYTES ? size : IDENTITY_BYTES, identity);
}

// The size is compared first, which spares the read when it differs. An image that cannot be read
// counts as another image.
bool journalOfImage(const JournalHeader& header, std::FILE* image) {
  std::uint64_t identity = 0;
  std::uint64_t imageSize = fileSize(image);
  return header.imageSize == imageSize && imageIdentity(image, imageSize, &identity) && identity == header.identity;
}

bool journalMatchesImage(std::FILE* journal, const JournalHeader& header, const std::vector<JournalRecord>& records,
                         const std::vector<JournalExtent>& extents, std::FILE* image) {
  for (const JournalRecord& record : records) {
    if (header.version != JOURNAL_VERSION_WITHOUT_PIECES) {
      if (!recordMatchesImage(journal, record, image)) return false;
      continue;
    }
    // Version 1 tells only whole ranges: one torn across its old and new bytes is refused too.
    std::uint64_t now = 0;
    if (!rangeChecksum(image, record.offset, record.length, &now)) return false;
    if (now != record.oldChecksum && now != record.newChecksum) return false;
  }
  return firstChangedExtent(image, records, extents) == extents.size();
}

bool writeJournalOfImageNow(std::FILE* from, const std::vector<JournalRecord>& records,
                            const std::vector<JournalExtent>& extents, std::FILE* image, std::FILE* out) {
  JournalHeader header;
  header.state = JOURNAL_COMPLETE;
  header.imageSize = fileSize(image);
  header.records = records.size();
  header.extents = extents.size();
  if (!imageIdentity(image, header.imageSize, &header.identity)) return false;
  XXH3_state_t headers;
  XXH3_64bits_reset(&headers);
  std::vector<unsigned char> now(CHUNK), old(CHUNK), digests;
  std::uint64_t at = JOURNAL_HEADER_SIZE;
  for (JournalRecord record : records) {
    digests.clear();
    for (std::uint64_t done = 0; done < record.length;) {
      std::size_t part = static_cast<std::size_t>(chunkOf(record, done));
      std::uint64_t begin = record.offset + done;
      if (!readFileAt(image, begin, now.data(), part) || !readFileAt(from, record.at + done, old.data(), part) ||
          !writeFileAt(out, at + JOURNAL_RECORD_HEADER_SIZE + done, old.data(), part))
        return false;
      appendPieceDigests(now.data(), begin, part, &digests);
      done += part;
    }
    record.newChecksum = XXH3_64bits(digests.data(), digests.size());
    unsigned char raw[JOURNAL_RECORD_HEADER_SIZE];
    encodeRecordHeader(record, raw);
    XXH3_64bits_update(&headers, raw, sizeof raw);
    XXH3_64bits_update(&headers, digests.data(), digests.size());
    if (!writeFileAt(out, at, raw, sizeof raw) ||
        !writeFileAt(out, at + sizeof raw + record.length, digests.data(), digests.size()))
      return false;
    at += sizeof raw + record.length + digests.size();
  }
  std::vector<JournalExtent> files = extents;
  if (!digestUncoveredBytes(image, records, &files)) return false;
  std::vector<unsigned char> raw(files.size() * JOURNAL_EXTENT_SIZE);
  for (std::size_t k = 0; k < files.size(); ++k) encodeExtent(files[k], raw.data() + k * JOURNAL_EXTENT_SIZE);
  XXH3_64bits_update(&headers, raw.data(), raw.size());
  if (!raw.empty() && !writeFileAt(out, at, raw.data(), raw.size())) return false;
  header.recordsChecksum = XXH3_64bits_digest(&headers);
  unsigned char head[JOURNAL_HEADER_SIZE];
  encodeJournalHeader(header, head);
  return writeFileAt(out, 0, head, sizeof head) && flushAndSync(out);
}

void removeJournalForGood(std::FILE* file, const std::string& path) {
  // A second name (a kept undo file) must stay complete: such a journal is never written in place.
  bool marked = file && fileHasOneName(file) && markUnfinished(file);
  if (file) std::fclose(file);
  bool removed = removeFile(path.c_str());
  const char* failure = nullptr;
  if (!removed && !marked) failure = JOURNAL_WRITE_FAILURE;
  if (removed && !marked && !syncFolderOf(path.c_str())) failure = JOURNAL_REMOVAL_UNSYNCED;
  if (!failure) return;
  // Not removed: it stays complete, and the next run on the image puts its old bytes back.
  if (failure == JOURNAL_WRITE_FAILURE)
    stopRunLeaving(ImageLeft::withJournal, StopKind::journalUnwritable, failure, path.c_str());
  stopRunLeaving(ImageLeft::written, StopKind::journalRemovalUnsynced, failure, path.c_str());
}

bool readJournalRecords(std::FILE* journal, const JournalHeader& header, std::vector<JournalRecord>* records,
                        std::vector<JournalExtent>* extents) {
  XXH3_state_t headers;
  XXH3_64bits_reset(&headers);
  std::vector<unsigned char> bytes(CHUNK);
  std::uint64_t at = JOURNAL_HEADER_SIZE;
  std::uint64_t end = 0;  // where the last record ends in the image
  bool inOrder = true;
  for (std::uint64_t k = 0; k < header.records; ++k) {
    unsigned char raw[JOURNAL_RECORD_HEADER_SIZE];
    if (!readFileAt(journal, at, raw, sizeof raw)) return false;
    XXH3_64bits_update(&headers, raw, sizeof raw);
    JournalRecord record{readU64(raw), readU64(raw + 8), readU64(raw + 16), readU64(raw + 24), at + sizeof raw};
    if (record.offset > header.imageSize || record.length > header.imageSize - record.offset) return false;
    inOrder = inOrder && record.offset >= end;
    end = record.offset + record.length;
    XXH3_state_t old;
    XXH3_64bits_reset(&old);
    for (std::uint64_t done = 0; done < record.length; done += CHUNK) {
      std::uint64_t part = record.length - done < CHUNK ? record.length - done : CHUNK;
      if (!readFileAt(journal, record.at + done, bytes.data(), part)) return false;
      XXH3_64bits_update(&old, bytes.data(), part);
    }
    if (XXH3_64bits_digest(&old) != record.oldChecksum) return false;
    at = record.at + record.length;
    if (header.version != JOURNAL_VERSION_WITHOUT_PIECES) {
      record.digests = at;
      std::uint64_t digestBytes = journalPieces(record.offset, record.length) * JOURNAL_PIECE_DIGEST_SIZE;
      for (std::uint64_t done = 0; done < digestBytes; done += CHUNK) {
        std::uint64_t part = digestBytes - done < CHUNK ? digestBytes - done : CHUNK;
        if (!readFileAt(journal, at + done, bytes.data(), part)) return false;
        XXH3_64bits_update(&headers, bytes.data(), part);
      }
      at += digestBytes;
    }
    records->push_back(record);
  }
  // The extents' uncovered bytes are found in one pass over both lists, in offset order.
  if (header.extents > 0 && !inOrder) return false;
  constexpr std::uint64_t EXTENTS_PER_READ = CHUNK / JOURNAL_EXTENT_SIZE;
  end = 0;
  for (std::uint64_t k = 0; k < header.extents;) {
    std::size_t count = static_cast<std::size_t>(std::min(header.extents - k, EXTENTS_PER_READ));
    if (!readFileAt(journal, at, bytes.data(), count * JOURNAL_EXTENT_SIZE)) return false;
    XXH3_64bits_update(&headers, bytes.data(), count * JOURNAL_EXTENT_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* raw = bytes.data() + i * JOURNAL_EXTENT_SIZE;
      JournalExtent extent{readU64(raw), readU64(raw + 8), readU64(raw + 16)};
      if (extent.offset < end || extent.offset > header.imageSize || extent.length > header.imageSize - extent.offset)
        return false;
      end = extent.offset + extent.length;
      if (extents) extents->push_back(extent);
    }
    at += count * JOURNAL_EXTENT_SIZE;
    k += count;
  }
  return XXH3_64bits_digest(&headers) == header.recordsChecksum;
}

bool putBackRecords(std::FILE* journal, std::FILE* image, const JournalRecord* records, std::size_t count,
                    CommitWriteHook noteWrite) {
  std::vector<unsigned char> old(CHUNK), now(CHUNK);
  for (std::size_t k = 0; k < count; ++k) {
    const JournalRecord& record = records[k];
    bool wrote = false;
    for (std::uint64_t done = 0; done < record.length;) {
      std::size_t part = static_cast<std::size_t>(chunkOf(record, done));
      const std::uint64_t from = record.offset + done;
      if (!readFileAt(journal, record.at + done, old.data(), part)) return false;
      readImageAt(image, from, now.data(), part);
      // Only the pieces that differ are written back, in runs: a piece the run never reached holds
      // its old bytes already, and writing it again may need room that a full disc no longer has
      // (a hole of a sparse image).
      for (std::size_t begin = 0; begin < part;) {
        std::size_t end = begin;
        while (end < part) {
          std::size_t count = pieceAt(from + end, part - end);
          if (std::memcmp(now.data() + end, old.data() + end, count) == 0) break;
          end += count;
        }
        if (end > begin) {
          if (!writeFileAt(image, from + begin, old.data() + begin, end - begin)) return false;
          wrote = true;
          begin = end;
        } else {
          begin += pieceAt(from + begin, part - begin);
        }
      }
      done += part;
    }
    if (wrote) noteCommitWrite(noteWrite);
  }
  return flushAndSync(image);
}

std::string journalPathOf(std::FILE* image, const char* imagePath) {
  std::string resolved;
  if (!resolvedPathOf(image, imagePath, &resolved)) resolved = imagePath;
  return resolved + JOURNAL_SUFFIX;
}

void lockImageForRun(std::FILE* image, std::FILE* messages) {
  int error = 0;
  FileLock lock = lockFileExclusive(image, &error);
  if (lock == FileLock::heldByAnother) stopRun(StopKind::imageInUse, "%s", IMAGE_IN_USE);
  if (lock == FileLock::unsupported) printText(messages, IMAGE_NOT_LOCKED, std::strerror(error));
}

void unlockImageAfterRun(std::FILE* image) { unlockFile(image); }

bool journalCanBeWritten(const std::string& journalPath, std::uint64_t bytes) {
  std::FILE* probe = createNewFile(journalPath.c_str(), true);
  if (!probe) return false;
  std::fclose(probe);
  // The room is asked with the new file in place, so that its folder is the one that counts.
  bool room = roomForFile(journalPath.c_str()) >= bytes;
  removeFile(journalPath.c_str());
  return room;
}

JournalFound readJournalOf(std::FILE* image, const std::string& path, std::FILE** found,
                           std::vector<JournalRecord>* records) {
  std::vector<JournalExtent> extents;
  bool missing = false;
  std::FILE* journal = openOwnFileForReading(path.c_str(), &missing);
  if (!journal) {
    if (missing) return JournalFound::none;  // a name too long to exist has no journal either
    stopRun(StopKind::journalNotOurs, JOURNAL_NOT_OURS, path.c_str());
  }
  std::uint64_t length = fileSize(journal);
  unsigned char page[JOURNAL_FIRST_PAGE];
  std::size_t pageBytes = length < sizeof page ? static_cast<std::size_t>(length) : sizeof page;
  JournalHeader header;
  // The complete header is written only over a synced one, and the image only after it: a journal
  // that is too short for a header, whose first page never reached the disc, or whose header is
  // still "being written", belongs to a run that wrote nothing.
  bool unfinished = length < JOURNAL_HEADER_SIZE;
  if (!unfinished) {
    if (!readFileAt(journal, 0, page, pageBytes)) stopOnMismatch(journal, path);
    unfinished = onlyZeros(page, pageBytes);
  }
  if (!unfinished && std::memcmp(page, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) {
    // Someone else's file: it is left as it is.
    std::fclose(journal);
    stopRun(StopKind::journalNotOurs, JOURNAL_NOT_OURS, path.c_str());
  }
  if (!unfinished) {
    if (!decodeJournalHeader(page, &header)) stopOnMismatch(journal, path);
    unfinished = header.state == JOURNAL_BEING_WRITTEN;
  }
  if (unfinished) {
    std::fclose(journal);
    return JournalFound::unfinished;
  }
  bool matches = false;
  try {
    matches = header.state == JOURNAL_COMPLETE && journalOfImage(header, image) &&
              readJournalRecords(journal, header, records, &extents) &&
              journalMatchesImage(journal, header, *records, extents, image);
  } catch (const RunStop&) {
    std::fclose(journal);  // the image could not be read: the journal stays as it is
    throw;
  }
  if (!matches) stopOnMismatch(journal, path);
  *found = journal;
  return JournalFound::complete;
}

bool undoJournalOf(std::FILE* image, const char* imagePath, CommitWriteHook noteWrite) {
  std::string path = journalPathOf(image, imagePath);
  std::FILE* journal = nullptr;
  std::vector<JournalRecord> records;
  JournalFound found = readJournalOf(image, path, &journal, &records);
  // The run stopped before it wrote the image: the journal holds nothing to put back. Should its
  // removal not reach the disc, it comes back as unfinished as it is, and is removed again.
  if (found == JournalFound::unfinished && removeFile(path.c_str())) syncFolderOf(path.c_str());
  if (found != JournalFound::complete) return false;
  bool putBack = false;
  try {
    putBack = putBackRecords(journal, image, records.data(), records.size(), noteWrite);
  } catch (const RunStop&) {
    std::fclose(journal);
    throw;
  }
  if (!putBack) {
    std::fclose(journal);
    stopOnWriteFailure(ImageLeft::withJournal);
  }
  std::fclose(journal);
  removeJournalForGood(openFile(path.c_str(), "r+b"), path);
  noteCommitWrite(noteWrite);
  return true;
}

void recoverInterruptedRun(std::FILE* image, const char* imagePath, CommitWriteHook noteWrite) {
  if (undoJournalOf(image, imagePath, noteWrite)) printText(stdout, "%s", RUN_UNDONE);
}
