// Starting the patcher in its own process group, feeding it and reading it.
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dialogue/dialogue.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 90 * 1000;

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A Windows program's standard output in text mode turns every "\n" into "\r\n", also into a pipe
// under Wine. Whether that happened is told by the output itself: when every line feed comes after
// a carriage return, each such pair is one line feed the program printed (so "\r\r\n" is a "\r\n"
// the program printed itself); a bare line feed means no conversion, and the text stays as it is.
std::string normalised(const std::string& raw) {
  if (!testingWindowsProgram()) return raw;
  for (std::size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1))
    if (i == 0 || raw[i - 1] != '\r') return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

bool endsWith(const std::string& text, const char* tail) {
  std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Reads what is available within `waitMs`; false once the output has ended.
bool readSome(int fd, std::string* raw, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return true;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  raw->append(chunk, static_cast<std::size_t>(n));
  return true;
}

// VmHWM of a process that is still there, or -1.
long long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

}  // namespace

bool testingWindowsProgram() { return environmentOr("VT2_E2E_WINDOWS", "0") == "1"; }

std::vector<std::string> folderSyncFailure() {
#ifdef VT2_FOLDER_SYNC_FAILURE
  // A sanitized program would refuse a library loaded before its runtime.
  return {std::string("LD_PRELOAD=") + VT2_FOLDER_SYNC_FAILURE, "ASAN_OPTIONS=verify_asan_link_order=0"};
#else
  return {};
#endif
}

std::vector<std::string> noLocks() {
#ifdef VT2_NO_LOCKS
  return {std::string("LD_PRELOAD=") + VT2_NO_LOCKS, "ASAN_OPTIONS=verify_asan_link_order=0"};
#else
  return {};
#endif
}

std::vector<std::string> killedAtResize() {
#ifdef VT2_KILLED_AT_RESIZE
  return {std::string("LD_PRELOAD=") + VT2_KILLED_AT_RESIZE, "ASAN_OPTIONS=verify_asan_link_order=0"};
#else
  return {};
#endif
}

std::string programPath(const std::string& hostPath) {
  if (!testingWindowsProgram() || hostPath.empty() || hostPath[0] != '/') return hostPath;
  std::string path = "Z:" + hostPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The Windows console hands a typed line over with "\r\n"; the program's text-mode input makes it "\n".
std::string typedLine(const std::string& text) { return text + (testingWindowsProgram() ? "\r\n" : "\n"); }

ProgramRun runPatcher(const std::vector<std::string>& arguments, const ProgramInput& input) {
  std::string program = environmentOr("VT2_E2E_PROGRAM", VT2PATCH_PROGRAM_DEFAULT);
  std::string launcher = environmentOr("VT2_E2E_LAUNCHER", "");
  std::vector<std::string> words;
  if (!launcher.empty()) words.push_back(launcher);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
  if (input.terminal) {
    // The program writes to the terminal's other end; raw, so that no line feed becomes "\r\n".
    close(fromChild[0]);
    close(fromChild[1]);
    fromChild[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (fromChild[0] < 0 || grantpt(fromChild[0]) != 0 || unlockpt(fromChild[0]) != 0) std::abort();
    fromChild[1] = open(ptsname(fromChild[0]), O_RDWR | O_NOCTTY);
    termios mode;
    if (fromChild[1] < 0 || tcgetattr(fromChild[1], &mode) != 0) std::abort();
    cfmakeraw(&mode);
    if (tcsetattr(fromChild[1], TCSANOW, &mode) != 0) std::abort();
  }
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    close(toChild[1]);
    close(fromChild[0]);
    for (const std::string& setting : input.environment) putenv(const_cast<char*>(setting.c_str()));
    if (input.fileSizeLimit > 0) {
      rlimit limit = {static_cast<rlim_t>(input.fileSizeLimit), static_cast<rlim_t>(input.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(toChild[0]);
  close(fromChild[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.text.empty() && write(toChild[1], input.text.data(), input.text.size()) < 0) {
    // the program may have stopped before reading; its output tells the test
  }
  if (input.endInput) close(toChild[1]);

  ProgramRun run;
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_TIMEOUT_MS);
  bool open = true;
  bool shown = false;
  while (open && std::chrono::steady_clock::now() < deadline) {
    open = readSome(fromChild[0], &raw, 100);
    if (input.whileShown && !shown && normalised(raw).find(input.shownText) != std::string::npos) {
      shown = true;
      input.whileShown();
    }
    if (endsWith(normalised(raw), NOTICE_CLOSING)) {
      run.sawNotice = true;
      break;
    }
  }
  if (run.sawNotice && input.settleMilliseconds > 0) {
    auto settleEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(input.settleMilliseconds);
    while (open && std::chrono::steady_clock::now() < settleEnd) open = readSome(fromChild[0], &raw, 50);
  }
  if (run.sawNotice && input.whileIdling) input.whileIdling();
  run.peakKiB = peakResidentKiB(pid);
  int status = 0;
  run.endedByItself = waitpid(pid, &status, WNOHANG) == pid;
  if (!run.endedByItself) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (!input.endInput) close(toChild[1]);
  close(fromChild[0]);
  run.output = normalised(raw);
  return run;
}
