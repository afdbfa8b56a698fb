// Tests of the hand-made conversions between UTF-8 and UTF-16, and of taking typed bytes as UTF-8
// or, when they are not, in the system's code page.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

// A stand-in for the ANSI code page: Latin-1, where every byte is the code point of its value.
std::string fromLatin1(std::string_view bytes) {
  std::u16string units(bytes.begin(), bytes.end());
  for (char16_t& unit : units) unit = static_cast<unsigned char>(unit);
  return utf8FromUtf16(units);
}

TEST(Utf8, ValidSequencesRoundTripThroughUtf16AndInvalidOnesAreToldApart) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::u16string units;  // for a valid one
  } cases[] = {
      {"ASCII", "D:\\Games\\disc.iso", true, u"D:\\Games\\disc.iso"},
      {"Latin", "Vantarra \xC3\xA9.iso", true, u"Vantarra \u00E9.iso"},
      {"Cyrillic", "\xD0\x9F\xD0\xB0\xD1\x82\xD1\x87", true, u"\u041F\u0430\u0442\u0447"},
      {"Japanese", "\xE3\x83\x91\xE3\x83\x83\xE3\x83\x81", true, u"\u30D1\u30C3\u30C1"},
      {"outside the BMP", "\xF0\x9F\x8E\xAE", true, u"\U0001F3AE"},
      {"empty", "", true, u""},
      {"Latin-1 byte", "Vantarra \xE9.iso", false, u""},
      {"cut sequence", "\xE3\x83", false, u""},
      {"overlong slash", "\xC0\xAF", false, u""},
      {"surrogate", "\xED\xA0\x80", false, u""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"stray continuation", "\x80", false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    if (c.valid) {
      EXPECT_EQ(utf16FromUtf8(c.bytes), c.units);
      EXPECT_EQ(utf8FromUtf16(c.units), c.bytes);
    } else {
      EXPECT_NE(utf16FromUtf8(c.bytes).find(u'\uFFFD'), std::u16string::npos);
    }
  }
  EXPECT_EQ(utf8FromUtf16(u"a\xD800z"), "a\xEF\xBF\xBDz");  // an unpaired surrogate
}

TEST(Utf8, TypedBytesAreUtf8WhenTheyCanBeAndTheCodePageOtherwise) {
  EXPECT_EQ(utf8FromTypedBytes("Vantarra \xC3\xA9.iso\n", fromLatin1), "Vantarra \xC3\xA9.iso\n");
  EXPECT_EQ(utf8FromTypedBytes("Vantarra \xE9.iso\n", fromLatin1), "Vantarra \xC3\xA9.iso\n");
  EXPECT_EQ(utf8FromTypedBytes("plain\n", fromLatin1), "plain\n");
}

TEST(Utf8, ALineIsCutBeforeACharacterThatWouldNotFit) {
  char line[6];
  copyLineCut("ab\xE3\x83\x91z", line, sizeof line);  // 6 bytes: the last would not fit
  EXPECT_STREQ(line, "ab\xE3\x83\x91");
  copyLineCut("abcd\xE3\x83\x91", line, sizeof line);
  EXPECT_STREQ(line, "abcd");
  copyLineCut("ok", line, sizeof line);
  EXPECT_STREQ(line, "ok");
}

}  // namespace
