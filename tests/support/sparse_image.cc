// Sparse disc images for tests.
#include "support/sparse_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Mode "r+b" keeps the bytes already there and needs the file to exist, so createSparseImage comes
// first. The readers go through here too, so even a read needs write permission on the image.
std::FILE* openForUpdate(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (!file) std::abort();
  return file;
}

// Appends the lowest `width` bytes of the value, least significant first, and drops higher bits:
// 0x0102 with width 2 appends 02, then 01.
void putLittle(std::vector<unsigned char>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The reverse of putLittle: it starts at the highest byte and shifts it up as lower ones join, so
// the bytes 02 01 give 0x01 and then 0x0102.
std::uint64_t getLittle(const unsigned char* p, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

void createSparseImage(const std::string& path, std::uint64_t bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  std::fclose(file);
  // Growing the empty file writes no data: the new range reads as zeros, and takes no room where
  // the file system supports holes.
  std::filesystem::resize_file(path, bytes);
}

void writeBytesAt(const std::string& path, std::uint64_t offset, const std::vector<unsigned char>& bytes) {
  std::FILE* file = openForUpdate(path);
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) std::abort();
  // The bytes go out as one item, so a partial write returns 0 and aborts. An empty vector is
  // skipped because fwrite returns 0 for items of size 0, which would look like a failure.
  if (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, file) != 1) std::abort();
  std::fclose(file);
}

std::vector<unsigned char> readBytesAt(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::FILE* file = openForUpdate(path);
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) std::abort();
  // A read that meets the end of the file gives a shorter vector, so a comparison with the full
  // expected length comes out false.
  bytes.resize(std::fread(bytes.data(), 1, count, file));
  std::fclose(file);
  return bytes;
}

void writeTestTable(const std::string& path, std::uint32_t absoluteSector, const std::vector<TestEntry>& entries) {
  std::vector<unsigned char> bytes;
  // The layout is a 4-byte count, then 16 bytes per entry: id at 0, aux at 4, blocks at 6, sector
  // at 8 and size at 12. readTestTable uses the same offsets, so the two must change together.
  putLittle(bytes, entries.size(), 4);
  for (const TestEntry& e : entries) {
    putLittle(bytes, e.id, 4);
    putLittle(bytes, e.aux, 2);
    putLittle(bytes, e.blocks, 2);
    putLittle(bytes, e.sector, 4);
    putLittle(bytes, e.size, 4);
  }
  // TEST_SECTOR is 64 bits wide, so the product cannot wrap at 4 GiB. Sector 1840 begins at byte
  // 3768320.
  writeBytesAt(path, absoluteSector * TEST_SECTOR, bytes);
}

std::vector<TestEntry> readTestTable(const std::string& path, std::uint32_t absoluteSector) {
  std::vector<unsigned char> countBytes = readBytesAt(path, absoluteSector * TEST_SECTOR, 4);
  std::uint32_t count = static_cast<std::uint32_t>(getLittle(countBytes.data(), 4));
  std::vector<unsigned char> raw = readBytesAt(path, absoluteSector * TEST_SECTOR + 4, 16 * std::size_t{count});
  std::vector<TestEntry> entries;
  for (std::uint32_t k = 0; k < count; ++k) {
    const unsigned char* p = raw.data() + 16 * k;
    entries.push_back({static_cast<std::uint32_t>(getLittle(p, 4)), static_cast<std::uint16_t>(getLittle(p + 4, 2)),
                       static_cast<std::uint16_t>(getLittle(p + 6, 2)), static_cast<std::uint32_t>(getLittle(p + 8, 4)),
                       static_cast<std::uint32_t>(getLittle(p + 12, 4))});
  }
  return entries;
}

std::vector<unsigned char> patternBytes(std::size_t count, unsigned char seed) {
  std::vector<unsigned char> bytes(count);
  // The period of 251 does not divide a sector: 2048 % 251 is 40, so the next sector starts 40
  // steps further into the pattern and swapped neighbours show up. Different seeds give a
  // different byte at every position.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(seed + i % 251 + 1);
  return bytes;
}

void fillRun(const std::string& path, const TestEntry& entry, unsigned char seed) {
  // The low 14 bits of `blocks` hold the number of sectors less one, and the top two bits are
  // ignored here: both 0x0003 and 0x4003 mean 4 sectors.
  std::size_t sectors = (entry.blocks & 0x3FFFu) + 1u;
  writeBytesAt(path, relativeByte(entry.sector), patternBytes(sectors * TEST_SECTOR, seed));
}

std::vector<unsigned char> readRelativeSectors(const std::string& path, std::uint32_t relativeSector,
                                               std::uint32_t sectors) {
  return readBytesAt(path, relativeByte(relativeSector), std::size_t{sectors} * TEST_SECTOR);
}

bool allZero(const std::vector<unsigned char>& bytes) {
  for (unsigned char b : bytes)
    if (b != 0) return false;
  return true;
}

// Keeps only the low byte of the id, so ids 0x101 and 0x201 share a pattern. Entries that a test
// must tell apart need different low bytes.
unsigned char seedOf(const TestEntry& entry) { return static_cast<unsigned char>(entry.id); }

std::uint32_t sectorsOf(const TestEntry& entry) { return (entry.blocks & 0x3FFFu) + 1u; }

void fillSeededRuns(const std::string& path, const std::vector<TestEntry>& entries) {
  for (const TestEntry& e : entries) fillRun(path, e, seedOf(e));
}

bool readsOwnBytes(const std::string& path, const TestEntry& entry) {
  return readRelativeSectors(path, entry.sector, sectorsOf(entry)) ==
         patternBytes(sectorsOf(entry) * TEST_SECTOR, seedOf(entry));
}

bool holdsFile(const std::string& path, std::uint32_t sector, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> expected = data;
  // The size is rounded down and one sector added: 2047 bytes expect one sector, 2048 bytes expect
  // two with the second all zeros, and empty data expects one sector of zeros.
  expected.resize((data.size() / TEST_SECTOR + 1) * TEST_SECTOR, 0);
  return readRelativeSectors(path, sector, static_cast<std::uint32_t>(expected.size() / TEST_SECTOR)) == expected;
}

ImageDigest imageDigest(const std::string& path) {
  ImageDigest result;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return result;
  struct stat status;
  fstat(fd, &status);
  result.size = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a over (offset, bytes) of non-zero blocks
  auto fold = [&digest](const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
  };
  std::vector<unsigned char> block(4096);
  off_t at = 0;
  // SEEK_DATA jumps over holes to the next stored range and fails once there is none, which ends
  // the loop.
  while ((at = lseek(fd, at, SEEK_DATA)) >= 0) {
    off_t end = lseek(fd, at, SEEK_HOLE);
    // Blocks start at multiples of 4096 wherever the stored range begins, so data found at 5000 is
    // read from 4096. The digest thus does not hang on where the file system starts a range.
    for (off_t from = at / 4096 * 4096; from < end; from += 4096) {
      ssize_t got = pread(fd, block.data(), block.size(), from);
      if (got <= 0) break;
      bool zero = true;
      for (ssize_t i = 0; i < got && zero; ++i) zero = block[i] == 0;
      // Zeros that were really written count the same as a hole, so a sparse image and a fully
      // allocated one with equal contents get equal digests.
      if (zero) continue;
      unsigned char where[8];
      // The block's offset is folded in before its bytes, so the same data at another place
      // changes the digest.
      for (int i = 0; i < 8; ++i) where[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(from) >> (8 * i));
      fold(where, sizeof where);
      fold(block.data(), static_cast<std::size_t>(got));
    }
    at = end;
  }
  close(fd);
  result.digest = digest;
  return result;
}
