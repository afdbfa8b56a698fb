// Writing a journal back as version 1 or 2, laid out here on its own: the header and the records,
// with the checksums of their new bytes, without the file extents (and for version 1 without the
// piece digests).
#include "support/earlier_journal.h"

#include <gtest/gtest.h>

#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "support/sparse_image.h"
#include "support/temp_files.h"

namespace {

std::uint64_t readU64(const std::vector<unsigned char>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

void putU64(std::vector<unsigned char>* bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) (*bytes)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

void rewriteAsEarlierVersion(const std::string& path, std::uint32_t version, const std::string& newImage) {
  constexpr std::size_t HEADER = 64, RECORD_HEADER = 32, PIECE = 512, DIGEST = 8;
  ASSERT_TRUE(version == 1 || version == 2);
  const std::vector<unsigned char> bytes = readWholeFile(path);
  ASSERT_GE(bytes.size(), HEADER);
  ASSERT_EQ(bytes[8], 3);  // this build's version
  std::vector<unsigned char> out(bytes.begin(), bytes.begin() + HEADER);
  std::vector<unsigned char> checked;  // what field 40 covers: every record header (and its digests)
  std::size_t at = HEADER;
  for (std::uint64_t k = 0, records = readU64(bytes, 32); k < records; ++k) {
    ASSERT_LE(at + RECORD_HEADER, bytes.size());
    std::uint64_t offset = readU64(bytes, at), length = readU64(bytes, at + 8);
    std::uint64_t pieces = (offset + length - 1) / PIECE - offset / PIECE + 1;
    std::size_t digestsAt = at + RECORD_HEADER + length, end = digestsAt + pieces * DIGEST;
    ASSERT_LE(end, bytes.size());
    std::size_t header = out.size();
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + digestsAt);
    const std::vector<unsigned char> fresh = readBytesAt(newImage, offset, length);
    putU64(&out, header + 24, XXH3_64bits(fresh.data(), fresh.size()));
    checked.insert(checked.end(), out.begin() + header, out.begin() + header + RECORD_HEADER);
    if (version == 2) {
      out.insert(out.end(), bytes.begin() + digestsAt, bytes.begin() + end);
      checked.insert(checked.end(), bytes.begin() + digestsAt, bytes.begin() + end);
    }
    at = end;
  }
  out[8] = static_cast<unsigned char>(version);
  putU64(&out, 40, XXH3_64bits(checked.data(), checked.size()));
  putU64(&out, 48, 0);
  putU64(&out, 56, XXH3_64bits(out.data(), 56));
  writeWholeFile(path, out);
}
