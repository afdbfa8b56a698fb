// Runs the real patcher as a user would: its argument, a typed line on standard input, and its
// console output read until the closing notice is complete. The program never ends by itself, so
// the run ends the process it started.
//
// VT2_E2E_PROGRAM names another build to test and VT2_E2E_LAUNCHER a program to start it with
// (for instance "wine"); VT2_E2E_WINDOWS=1 says that build is a Windows program, whose paths are
// typed as Z:\..., whose typed lines end with "\r\n" as on the console, and whose console output in
// text mode ends its lines with "\r\n". tests/windows/run_wine_e2e.sh runs the tests that way.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  std::string output;          // as printed; under Windows, text mode's "\r\n" already turned back into "\n"
  bool sawNotice = false;      // the output ended with the complete closing notice
  bool endedByItself = false;  // the process had ended before the run ended it
  long long peakKiB = -1;      // the process's peak resident memory (Linux's VmHWM), when it could be read
};

struct ProgramInput {
  std::string text;             // what is typed on standard input
  bool endInput = false;        // close standard input after the text (end of input)
  int settleMilliseconds = 0;   // after the notice, wait this long for anything more
  long long fileSizeLimit = 0;  // when above 0, the program runs under this file-size limit (ulimit -f)
  // Standard output is a terminal (a pseudo-terminal that passes the bytes as they are), as in a
  // console window, instead of a pipe.
  bool terminal = false;
  // Run while the program idles after its closing notice, still holding what it opened, before the
  // run ends it: a second run beside the first.
  std::function<void()> whileIdling = nullptr;
  // Run once the output shows `shownText`, before any more of it is read: a program with more than
  // a pipe's room left to print waits there, in the middle of its run, until reading goes on.
  std::string shownText = {};
  std::function<void()> whileShown = nullptr;
  std::vector<std::string> environment = {};  // NAME=VALUE, added to the program's environment
};

// Runs the patcher with `arguments` (not counting the program's own name).
ProgramRun runPatcher(const std::vector<std::string>& arguments, const ProgramInput& input = {});
// A host path as the program under test is given it: unchanged, or as a Windows path under Wine.
std::string programPath(const std::string& hostPath);
// A line as typed at the program's console: the text and the line ending of its system.
std::string typedLine(const std::string& text);
bool testingWindowsProgram();
// The environment that loads support/folder_sync_failure.cc into a program (Linux builds; empty
// elsewhere): once it removes a journal, its syncs of folders fail.
std::vector<std::string> folderSyncFailure();
// The environment that loads support/no_locks.cc (Linux builds; empty elsewhere): no lock can be taken.
std::vector<std::string> noLocks();
// The environment that loads support/killed_at_resize.cc (Linux builds; empty elsewhere): the program
// is killed at its first change of a file's size.
std::vector<std::string> killedAtResize();
