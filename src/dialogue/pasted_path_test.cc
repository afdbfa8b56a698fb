// Tests of undoing a pasted path's quoting: what each terminal's or file manager's form stands for,
// the order the forms are tried in, and the lines that fit none of them.
#include "dialogue/pasted_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Forms = std::vector<std::string>;

const TypedPathSystem SHELL{true, "", nullptr};     // a POSIX system's terminal, without its home folder
const TypedPathSystem CONSOLE{false, "", nullptr};  // a Windows console, without its variables

TEST(PastedPath, EachFormStandsForThePathItQuotes) {
  struct Case {
    const char* name;
    std::string line;
    Forms shell;    // on a system whose terminals paste shell words
    Forms console;  // on Windows
  } cases[] = {
      // On a POSIX system a backslash is an escape, and that form is tried too.
      {"double quotes, a Windows console's drag",
       "\"C:\\My Games\\copy two.iso\"",
       {"C:\\My Games\\copy two.iso", "\"C:My Gamescopy two.iso\""},
       {"C:\\My Games\\copy two.iso"}},
      {"double quotes and the blank after a paste",
       "\"/home/m/My Games/copy two.iso\" ",
       {"/home/m/My Games/copy two.iso", "\"/home/m/My Games/copy two.iso\""},
       {"/home/m/My Games/copy two.iso"}},
      {"single quotes and the blank after a paste",
       "'/home/m/My Games/copy two.iso' ",
       {"/home/m/My Games/copy two.iso", "'/home/m/My Games/copy two.iso'"},
       {}},
      // The backslash form of a quoted line names no file, and costs one try.
      {"a quote inside single quotes",
       "'/g/Mira'\\''s (copy).iso'",
       {"/g/Mira's (copy).iso", "'/g/Mira'''s (copy).iso'"},
       {}},
      {"a quote at the end", "'/g/it'\\'''", {"/g/it'", "'/g/it''''"}, {}},
      {"backslash escapes",
       "/home/m/My\\ Games/copy\\ two\\ \\(\\'1\\'\\)\\\\.iso  ",
       {"/home/m/My Games/copy two ('1')\\.iso"},
       {}},
      {"blanks after a plain path", "/home/m/disc.iso \t ", {"/home/m/disc.iso"}, {}},
      {"a file URL", "file:///home/m/My%20Games/copy%20two%2etxt%C3%A9", {"/home/m/My Games/copy two.txt\xC3\xA9"}, {}},
      {"a file URL of localhost", "file://localhost/srv/a%2Fb", {"/srv/a/b"}, {}},
      {"two pairs of double quotes", "\"\"/d.iso\"\"", {"\"/d.iso\""}, {"\"/d.iso\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pastedPathForms(c.line, SHELL), c.shell);
    EXPECT_EQ(pastedPathForms(c.line, CONSOLE), c.console);
  }
}

TEST(PastedPath, LinesThatFitNoFormStandForNothingElse) {
  const std::string lines[] = {
      "",
      "   ",
      "/home/m/disc.iso",    // itself, tried as typed before any form
      "\"/home/m/disc.iso",  // a quote left open
      "/home/m/disc.iso\"",
      "'/home/m/disc.iso",
      "'/a.iso' '/b.iso'",             // two files dragged at once
      "'/g/Mira's.iso'",               // a quote the shell would not read so
      "/home/m/disc.iso\\",            // a backslash with nothing after it
      "file://server/share/disc.iso",  // another host's file
      "file:///home/m/disc%2",         // cut escapes
      "file:///home/m/disc%zz.iso",
      "file:///home/m/disc.iso%00.txt",  // a zero byte would cut the name
      "\"\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(pastedPathForms(line, SHELL), Forms{});
    EXPECT_EQ(pastedPathForms(line, CONSOLE), Forms{});
  }
}

// The variables of the tests' Windows console.
bool consoleVariable(const std::string& name, std::string* value) {
  const std::pair<const char*, const char*> set[] = {
      {"USERPROFILE", "C:\\Users\\Mira"}, {"GAMES", "D:\\Games"}, {"VER", "2"}, {"EMPTY", ""}};
  for (const auto& [known, text] : set)
    if (name == known) {
      *value = text;
      return true;
    }
  return false;
}

TEST(PastedPath, LeadingBlanksAndTheSystemsShorthandsAreWrittenOut) {
  const TypedPathSystem shell{true, "/home/m", nullptr};
  const TypedPathSystem console{false, "", consoleVariable};
  struct Case {
    const char* name;
    std::string line;
    Forms shell;
    Forms console;
  } cases[] = {
      {"a blank before the path", " /home/m/disc.iso", {"/home/m/disc.iso"}, {"/home/m/disc.iso"}},
      {"blanks and tabs on both sides", " \t /home/m/disc.iso \t", {"/home/m/disc.iso"}, {"/home/m/disc.iso"}},
      // Quotes after the blank are undone as without it; the quoted text itself is no path.
      {"a blank before double quotes",
       " \"D:\\My Games\\v.iso\"",
       {"D:\\My Games\\v.iso", "\"D:My Gamesv.iso\""},
       {"D:\\My Games\\v.iso"}},
      {"a blank before single quotes",
       "  '/home/m/My Games/v.iso'",
       {"/home/m/My Games/v.iso", "'/home/m/My Games/v.iso'"},
       {"'/home/m/My Games/v.iso'"}},
      {"the home folder", "~/Games/v.iso", {"/home/m/Games/v.iso"}, {}},
      {"the home folder after a blank, escaped",
       " ~/My\\ Games/v.iso ",
       {"~/My Games/v.iso", "~/My\\ Games/v.iso", "/home/m/My Games/v.iso", "/home/m/My\\ Games/v.iso"},
       {"~/My\\ Games/v.iso"}},
      // A shell leaves a quoted "~" as it is, and so does the line.
      {"the home folder in quotes", "'~/Games/v.iso'", {"~/Games/v.iso"}, {}},
      {"another user's home, or a lone tilde", "~mira/v.iso", {}, {}},
      {"a tilde inside the path", "/srv/~/v.iso", {}, {}},
      {"a variable",
       "%USERPROFILE%\\Desktop\\v.iso",
       {"%USERPROFILE%Desktopv.iso"},
       {"C:\\Users\\Mira\\Desktop\\v.iso"}},
      {"a variable in double quotes",
       "\"%GAMES%\\My Games\\v.iso\"",
       {"%GAMES%\\My Games\\v.iso", "\"%GAMES%My Gamesv.iso\""},
       {"%GAMES%\\My Games\\v.iso", "D:\\Games\\My Games\\v.iso"}},
      {"two variables, one set to nothing", "%GAMES%\\%EMPTY%v.iso", {"%GAMES%%EMPTY%v.iso"}, {"D:\\Games\\v.iso"}},
      {"a variable that is not set stays",
       "%GAMES%\\%NOPE%\\v.iso",
       {"%GAMES%%NOPE%v.iso"},
       {"D:\\Games\\%NOPE%\\v.iso"}},
      {"a percent sign before a variable",
       "D:\\Games 100%\\Vantarra %VER%.iso",
       {"D:Games 100%Vantarra %VER%.iso"},
       {"D:\\Games 100%\\Vantarra 2.iso"}},
      {"no variable set", "%NOPE%\\v.iso", {"%NOPE%v.iso"}, {}},
      {"signs without a name", "D:\\%%\\v.iso", {"D:%%v.iso"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pastedPathForms(c.line, shell), c.shell);
    EXPECT_EQ(pastedPathForms(c.line, console), c.console);
  }
  // A home folder given with a slash at its end, or the root's.
  EXPECT_EQ(pastedPathForms("~/v.iso", {true, "/home/m/", nullptr}), Forms{"/home/m/v.iso"});
  EXPECT_EQ(pastedPathForms("~/v.iso", {true, "/", nullptr}), Forms{"/v.iso"});
}

}  // namespace
