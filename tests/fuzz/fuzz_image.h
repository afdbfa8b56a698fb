// What the fuzz targets that lay out images share: a file of their own that no name reaches, and
// bytes and tables written into it at once (a target's image is rebuilt for every input).
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/file_table.h"

// A new file under /tmp whose name is removed at once, open for reading and writing.
inline std::FILE* unnamedImageFile(const char* name) {
  std::string path = std::string("/tmp/vt2fuzz-") + name + "-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  unlink(path.c_str());
  return fdopen(fd, "r+b");
}

inline void putBytes(std::FILE* file, std::uint64_t offset, const std::vector<unsigned char>& bytes) {
  if (!bytes.empty() && pwrite(fileno(file), bytes.data(), bytes.size(), static_cast<off_t>(offset)) < 0) std::abort();
}

// A table as the image holds it at an absolute sector: its count, then its entries.
inline void putTable(std::FILE* file, std::uint64_t sector, const std::vector<FileEntry>& entries) {
  std::vector<unsigned char> bytes(4 + FILE_ENTRY_SIZE * entries.size());
  auto count = static_cast<std::uint32_t>(entries.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(count >> (8 * i));
  for (std::size_t k = 0; k < entries.size(); ++k) encodeFileEntry(entries[k], bytes.data() + 4 + FILE_ENTRY_SIZE * k);
  putBytes(file, sector * SECTOR_SIZE, bytes);
}
