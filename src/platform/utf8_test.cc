// Tests of the hand-made conversions between UTF-8 and UTF-16, and of taking typed bytes as UTF-8
// or, when they are not, in the system's code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A text written in pieces, as the console's writes take it: each piece converted with the carry
// of the one before, and what is left at the end converted on its own.
std::u16string convertedInPieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::u16string out;
  std::string carry;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += utf16FromUtf8Piece(text.substr(from, cut - from), &carry);
    from = cut;
  }
  out += utf16FromUtf8Piece(text.substr(from), &carry);
  return out + utf16FromUtf8(carry);
}

TEST(Utf8, ATextWrittenInPiecesComesOutAsItsWholeWhereverItIsCut) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string whole;
  } cases[] = {
      {"credits", "Jos\xC3\xA9 \xD0\x81\xD0\xB6 \xE7\xBF\xBB\xE8\xA8\xB3 \xF0\x9F\x8E\xAE.",
       u"Jos\u00E9 \u0401\u0436 \u7FFB\u8A33 \U0001F3AE."},
      {"Latin-1 bytes",
       "Jos\xE9 N\xFA\xF1"
       "ez",
       u"Jos\uFFFD N\uFFFD\uFFFDez"},
      {"a character cut by a bad byte", "a\xE3\x83z\xF0\x9F!", u"a\uFFFD\uFFFDz\uFFFD\uFFFD!"},
      {"stray continuations", "\x80\x80\x80\x80x", u"\uFFFD\uFFFD\uFFFD\uFFFDx"},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80|", u"\uFFFD\uFFFD|"},
      {"cut at the text's end", "ok\xE3\x83", u"ok\uFFFD\uFFFD"},
      {"bytes no UTF-8 has", "\xF8\xFF\xFE.", u"\uFFFD\uFFFD\uFFFD."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(utf16FromUtf8(c.bytes), c.whole);
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      EXPECT_EQ(convertedInPieces(c.bytes, {at}), c.whole) << "cut at " << at;
      everyByte.push_back(at);
    }
    EXPECT_EQ(convertedInPieces(c.bytes, everyByte), c.whole);
  }
}

TEST(Utf8, APieceKeepsBackOnlyTheCharacterItCutsOff) {
  std::string carry;
  EXPECT_EQ(utf16FromUtf8Piece("ab\xE3\x83", &carry), u"ab");
  EXPECT_EQ(carry, "\xE3\x83");
  EXPECT_EQ(utf16FromUtf8Piece("\x91\n", &carry), u"\u30D1\n");
  EXPECT_EQ(carry, "");
  // Nothing that cannot become a character is held: a bad byte is shown at once.
  EXPECT_EQ(utf16FromUtf8Piece("a\xFF", &carry), u"a\uFFFD");
  EXPECT_EQ(utf16FromUtf8Piece("\xE3\x83\x91", &carry), u"\u30D1");
  EXPECT_EQ(carry, "");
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
