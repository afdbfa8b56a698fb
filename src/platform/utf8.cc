// UTF-8 and UTF-16, converted by hand: the program's paths and texts are UTF-8 byte strings, and
// the system calls that take wide strings (Windows) get them converted here.
#include <cstdint>

#include "platform/platform.h"

namespace {

// The code point at `p` (advancing it), or -1 for a sequence that is not UTF-8.
std::int32_t decodeUtf8(const unsigned char*& p, const unsigned char* end) {
  unsigned char c = *p;
  int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (more < 0 || end - p <= more) {
    ++p;
    return -1;
  }
  std::uint32_t code = more == 0 ? c : c & (0x3Fu >> more);
  for (int k = 1; k <= more; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      ++p;
      return -1;
    }
    code = code << 6 | (p[k] & 0x3Fu);
  }
  static const std::uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
  p += more + 1;
  if (code < LEAST[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
  return static_cast<std::int32_t>(code);
}

void appendUtf8(std::string* out, std::uint32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | code >> 12);
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | code >> 18);
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end)
    if (decodeUtf8(p, end) < 0) return false;
  return true;
}

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    std::int32_t code = decodeUtf8(p, end);
    if (code < 0) code = 0xFFFD;
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::u16string utf16FromUtf8Piece(std::string_view piece, std::string* carry) {
  std::string text = *carry;
  text.append(piece);
  // A lead byte in the last three, followed only by continuation bytes and fewer than it needs,
  // starts a character that the next piece finishes: kept back. Everything before it decodes as in
  // the whole text, since a lead byte is never a continuation of what comes before.
  std::size_t cut = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t needs = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (back < needs) cut = text.size() - back;
    break;
  }
  carry->assign(text, cut, std::string::npos);
  return utf16FromUtf8(std::string_view(text).substr(0, cut));
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      appendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else {
      appendUtf8(&out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);  // an unpaired surrogate
    }
  }
  return out;
}

std::string utf8FromTypedBytes(std::string_view bytes, std::string (*fromCodePage)(std::string_view)) {
  return isValidUtf8(bytes) ? std::string(bytes) : fromCodePage(bytes);
}

void copyLineCut(const std::string& text, char* line, std::size_t size) {
  std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  // Never half a character: back up to the start of the one that would be cut.
  if (length < text.size())
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  text.copy(line, length);
  line[length] = '\0';
}
