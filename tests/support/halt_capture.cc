// Death-test capture of a stop road's output.
#include "support/halt_capture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "build_config.h"
#include "dialogue/dialogue.h"
#include "support/temp_files.h"

// Runs a body in a death test's child whose standard input and output are redirected to files in a
// temporary folder, and reads the output file once the child has ended. This form accepts only the
// idle's exit code, while outputOfChild takes any exit and reports its code.
std::string outputUntilHalt(const std::function<void()>& body, const std::string& input) {
  TempDir dir;
  std::string inPath = dir.path("stdin");
  std::string outPath = dir.path("stdout");
  writeWholeFile(inPath, input);
  std::fflush(stdout);
  EXPECT_EXIT(
      {
        if (!std::freopen(inPath.c_str(), "rb", stdin) || !std::freopen(outPath.c_str(), "wb", stdout)) _exit(2);
        body();
      },
      ::testing::ExitedWithCode(IDLE_EXIT_CODE), "");
  return readWholeText(outPath);
}

std::string outputOfChild(const std::function<void()>& body, int* exitCode, const std::string& input) {
  TempDir dir;
  std::string inPath = dir.path("stdin");
  std::string outPath = dir.path("stdout");
  writeWholeFile(inPath, input);
  // Text still buffered here would be copied into the child and could be printed twice.
  std::fflush(stdout);
  *exitCode = -1;
  // A child ended by a signal fails the expectation and leaves the exit code at -1.
  auto exited = [exitCode](int status) {
    if (WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
    return WIFEXITED(status);
  };
  EXPECT_EXIT(
      {
        if (!std::freopen(inPath.c_str(), "rb", stdin) || !std::freopen(outPath.c_str(), "wb", stdout)) _exit(2);
        body();
        _exit(0);
      },
      exited, "");
  return readWholeText(outPath);
}

std::string closingNotice() {
  return std::string(NOTICE_OPENING) + VT2_SUPPORT_EMAIL_TEXT + NOTICE_MIDDLE + VT2_SUPPORT_EMAIL_TEXT + NOTICE_CLOSING;
}
