// In-process capture of a run's output, stopped or not, and the tests' waits of the dialogue.
#include "support/stop_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "build_config.h"
#include "halt/halt.h"
#include "support/temp_files.h"

namespace {

// Points descriptor `fd` at `path` for as long as it lives, and back at what it was.
struct Redirect {
  int fd, saved;
  Redirect(int target, const std::string& path, int flags) : fd(target), saved(dup(target)) {
    int opened = open(path.c_str(), flags, 0600);
    EXPECT_GE(opened, 0) << path;
    dup2(opened, fd);
    close(opened);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    dup2(saved, fd);
    close(saved);
  }
};

void testPause(std::uint32_t milliseconds) { std::printf("<<pause %u>>", static_cast<unsigned>(milliseconds)); }

void testIdle() {
  ssize_t written = write(STDOUT_FILENO, IDLE_MARK, std::strlen(IDLE_MARK));
  EXPECT_EQ(written, static_cast<ssize_t>(std::strlen(IDLE_MARK)));
}

}  // namespace

std::string outputOfRun(const std::function<void()>& body, const std::string& input) {
  TempDir dir;
  std::string inPath = dir.path("stdin");
  std::string outPath = dir.path("stdout");
  writeWholeFile(inPath, input);
  std::fflush(stdout);
  bool stopped = false;
  {
    Redirect in(STDIN_FILENO, inPath, O_RDONLY);
    Redirect out(STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC);
    // Drops what an earlier capture left in the input's buffer (and its end of file): reading starts
    // at the new file's start.
    __fpurge(stdin);
    std::clearerr(stdin);
    try {
      body();
    } catch (const RunStop& stop) {
      // The stop's message, where the patcher's dialogue prints it.
      std::printf("%s", stop.message.c_str());
      stopped = true;
    }
    std::fflush(stdout);
  }
  return readWholeText(outPath) + (stopped ? STOPPED : "");
}

std::string outputOfChild(const std::function<void()>& body, int* exitCode, const std::string& input) {
  TempDir dir;
  std::string inPath = dir.path("stdin");
  std::string outPath = dir.path("stdout");
  writeWholeFile(inPath, input);
  std::fflush(stdout);
  *exitCode = -1;
  auto exited = [exitCode](int status) {
    if (WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
    return WIFEXITED(status);
  };
  EXPECT_EXIT(
      {
        if (!std::freopen(inPath.c_str(), "rb", stdin) || !std::freopen(outPath.c_str(), "wb", stdout)) _exit(2);
        try {
          body();
        } catch (const RunStop& stop) {
          std::printf("%s", stop.message.c_str());
        }
        std::fflush(stdout);
        _exit(0);
      },
      exited, "");
  return readWholeText(outPath);
}

DialogueWaits testWaits() { return {testPause, testIdle}; }

std::string closingNotice() {
  return std::string(NOTICE_OPENING) + VT2_SUPPORT_EMAIL_TEXT + NOTICE_MIDDLE + VT2_SUPPORT_EMAIL_TEXT + NOTICE_CLOSING;
}
