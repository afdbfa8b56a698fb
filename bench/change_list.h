// The change list of a run case: byte ranges of the image and their bytes, as the case maker
// writes the new bytes and the write limit keeps the old ones in its journal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// On file, record after record to the end: u64 offset | u32 length | length bytes, little-endian.
struct ChangeRange {
  std::uint64_t offset = 0;
  std::vector<unsigned char> bytes;
};

// Appends one record to `out`.
void appendChangeRecord(std::vector<unsigned char>* out, std::uint64_t offset, const unsigned char* bytes,
                        std::size_t length);
std::vector<unsigned char> encodeChangeList(const std::vector<ChangeRange>& ranges);
// False when the file cannot be read or a record runs past its end.
bool readChangeList(const std::string& path, std::vector<ChangeRange>* ranges);
