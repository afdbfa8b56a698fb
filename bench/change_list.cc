// The change list of a run case, encoded and read back.
#include "change_list.h"

#include <fstream>
#include <iterator>

namespace {

void putLittle(std::vector<unsigned char>* out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Goes from the last byte down, so p[0] ends up lowest: bytes 34 12 (hex) at width 2 give 0x12,
// then 0x1234.
std::uint64_t getLittle(const unsigned char* p, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

void appendChangeRecord(std::vector<unsigned char>* out, std::uint64_t offset, const unsigned char* bytes,
                        std::size_t length) {
  putLittle(out, offset, 8);
  // Four bytes hold the length, so a range must stay under 4 GiB for the reader to find the next
  // record.
  putLittle(out, length, 4);
  out->insert(out->end(), bytes, bytes + length);
}

std::vector<unsigned char> encodeChangeList(const std::vector<ChangeRange>& ranges) {
  std::vector<unsigned char> out;
  for (const ChangeRange& range : ranges)
    appendChangeRecord(&out, range.offset, range.bytes.data(), range.bytes.size());
  return out;
}

// If the file cannot be opened, `ranges` is left untouched; if a record is cut short, it holds the
// records before that one.
bool readChangeList(const std::string& path, std::vector<ChangeRange>* ranges) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ranges->clear();
  for (std::size_t at = 0; at < raw.size();) {
    // `at` never passes raw.size(), so the subtraction cannot wrap; 12 is the record's header, 8 +
    // 4 bytes.
    if (raw.size() - at < 12) return false;
    std::uint64_t offset = getLittle(&raw[at], 8);
    std::uint64_t length = getLittle(&raw[at + 8], 4);
    at += 12;
    if (raw.size() - at < length) return false;
    ranges->push_back({offset, std::vector<unsigned char>(raw.begin() + at, raw.begin() + at + length)});
    at += length;
  }
  return true;
}
