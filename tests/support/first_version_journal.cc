// Writing a journal back as version 1, laid out here on its own: the header and records without the
// piece digests.
#include "support/first_version_journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "support/temp_files.h"

namespace {

// Walks a journal record by record, keeps each record's header and bytes, skips the piece digests
// behind them, and then makes the version byte and both checksums fit the shorter file. Numbers
// are read and written as 64-bit little-endian at byte offsets.
std::uint64_t readU64(const std::vector<unsigned char>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

void putU64(std::vector<unsigned char>* bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) (*bytes)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void rewriteAsFirstVersion(const std::string& path) {
  constexpr std::size_t HEADER = 64, RECORD_HEADER = 32, PIECE = 512, DIGEST = 8;
  const std::vector<unsigned char> bytes = readWholeFile(path);
  ASSERT_GE(bytes.size(), HEADER);
  ASSERT_EQ(bytes[8], 2);  // this build's version
  std::vector<unsigned char> out(bytes.begin(), bytes.begin() + HEADER);
  std::vector<unsigned char> headers;  // every record header, for their checksum
  std::size_t at = HEADER;
  for (std::uint64_t k = 0, records = readU64(bytes, 32); k < records; ++k) {
    ASSERT_LE(at + RECORD_HEADER, bytes.size());
    std::uint64_t offset = readU64(bytes, at), length = readU64(bytes, at + 8);
    // Counts the 512-byte pieces the range touches, not just its length: offset 500 and length 100
    // touch pieces 0 and 1, so 16 bytes of digests follow.
    std::uint64_t pieces = (offset + length - 1) / PIECE - offset / PIECE + 1;
    ASSERT_LE(at + RECORD_HEADER + length + pieces * DIGEST, bytes.size());
    headers.insert(headers.end(), bytes.begin() + at, bytes.begin() + at + RECORD_HEADER);
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + RECORD_HEADER + length);
    at += RECORD_HEADER + length + pieces * DIGEST;
  }
  out[8] = 1;
  putU64(&out, 40, XXH3_64bits(headers.data(), headers.size()));
  // This checksum comes last because its 56 bytes take in the version byte and the record headers'
  // checksum at 40, both just changed.
  putU64(&out, 56, XXH3_64bits(out.data(), 56));
  writeWholeFile(path, out);
}
