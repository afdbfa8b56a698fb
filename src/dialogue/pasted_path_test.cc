// Tests of undoing a pasted path's quoting: what each terminal's or file manager's form stands for,
// the order the forms are tried in, and the lines that fit none of them.
#include "dialogue/pasted_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Forms = std::vector<std::string>;

TEST(PastedPath, EachFormStandsForThePathItQuotes) {
  struct Case {
    const char* name;
    std::string line;
    Forms shell;    // on a system whose terminals paste shell words
    Forms console;  // on Windows
  } cases[] = {
      // On a POSIX system a backslash is an escape, and that form is tried too.
      {"double quotes, a Windows console's drag", "\"C:\\My Games\\copy two.iso\"",
       {"C:\\My Games\\copy two.iso", "\"C:My Gamescopy two.iso\""}, {"C:\\My Games\\copy two.iso"}},
      {"double quotes and the blank after a paste", "\"/home/m/My Games/copy two.iso\" ",
       {"/home/m/My Games/copy two.iso", "\"/home/m/My Games/copy two.iso\""}, {"/home/m/My Games/copy two.iso"}},
      {"single quotes and the blank after a paste", "'/home/m/My Games/copy two.iso' ",
       {"/home/m/My Games/copy two.iso", "'/home/m/My Games/copy two.iso'"}, {}},
      // The backslash form of a quoted line names no file, and costs one try.
      {"a quote inside single quotes", "'/g/Mira'\\''s (copy).iso'",
       {"/g/Mira's (copy).iso", "'/g/Mira'''s (copy).iso'"}, {}},
      {"a quote at the end", "'/g/it'\\'''", {"/g/it'", "'/g/it''''"}, {}},
      {"backslash escapes", "/home/m/My\\ Games/copy\\ two\\ \\(\\'1\\'\\)\\\\.iso  ",
       {"/home/m/My Games/copy two ('1')\\.iso"}, {}},
      {"blanks after a plain path", "/home/m/disc.iso \t ", {"/home/m/disc.iso"}, {}},
      {"a file URL", "file:///home/m/My%20Games/copy%20two%2etxt%C3%A9", {"/home/m/My Games/copy two.txt\xC3\xA9"}, {}},
      {"a file URL of localhost", "file://localhost/srv/a%2Fb", {"/srv/a/b"}, {}},
      {"two pairs of double quotes", "\"\"/d.iso\"\"", {"\"/d.iso\""}, {"\"/d.iso\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pastedPathForms(c.line, true), c.shell);
    EXPECT_EQ(pastedPathForms(c.line, false), c.console);
  }
}

TEST(PastedPath, LinesThatFitNoFormStandForNothingElse) {
  const std::string lines[] = {
      "",
      "   ",
      "/home/m/disc.iso",                    // itself, tried as typed before any form
      "\"/home/m/disc.iso",                  // a quote left open
      "/home/m/disc.iso\"",
      "'/home/m/disc.iso",
      "'/a.iso' '/b.iso'",                   // two files dragged at once
      "'/g/Mira's.iso'",                     // a quote the shell would not read so
      "/home/m/disc.iso\\",                  // a backslash with nothing after it
      "file://server/share/disc.iso",        // another host's file
      "file:///home/m/disc%2",               // cut escapes
      "file:///home/m/disc%zz.iso",
      "file:///home/m/disc.iso%00.txt",      // a zero byte would cut the name
      "\"\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(pastedPathForms(line, true), Forms{});
    EXPECT_EQ(pastedPathForms(line, false), Forms{});
  }
}

}  // namespace
