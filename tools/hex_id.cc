// Parsing the ids that manifests and command lines give in hex.
#include "tool.h"

#include <cstdio>

#include "patch/patch_file.h"

// Reads hex text into a 32-bit id, set only on success, and prints a digest as fixed-width hex,
// high half first.
bool parseHexId(std::string_view text, std::uint32_t* id) {
  // A bare "0x" keeps its prefix and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // Eight digits fill the 32 bits, so the shift below drops none.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  *id = value;
  return true;
}

std::string digestText(const FileDigest& digest) {
  // Two zero-padded halves of 16 digits and the terminator take 33.
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(digest.high),
                static_cast<unsigned long long>(digest.low));
  return text;
}
