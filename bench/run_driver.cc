// Times one whole vt2patch run as a user makes it: from the typed image path to the "Game patched"
// line, with the run's peak memory. Usage: vt2_run_driver VT2PATCH PATCH IMAGE [TIMEOUT_SECONDS]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t KEPT_OUTPUT = 4096;  // the tail of the output that is searched and shown

struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input
  int output = -1;  // the child's standard output
  std::string seen;
  Clock::time_point deadline;
};

[[noreturn]] void fail(Child* child, const char* what) {
  std::fprintf(stderr, "vt2_run_driver: %s; last output:\n%s\n", what, child->seen.c_str());
  if (child->pid > 0) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
  }
  std::exit(1);
}

void start(Child* child, const char* program, const char* patch) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) fail(child, "no pipes");
  child->pid = fork();
  if (child->pid < 0) fail(child, "cannot fork");
  if (child->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execl(program, program, patch, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child->input = in[1];
  child->output = out[0];
}

// Reads more output, keeping the tail; false at the end of the output or past the deadline.
bool readMore(Child* child) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(child->deadline - Clock::now()).count();
  pollfd ready{child->output, POLLIN, 0};
  if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[65536];
  ssize_t got = read(child->output, chunk, sizeof chunk);
  if (got <= 0) return false;
  child->seen.append(chunk, static_cast<std::size_t>(got));
  if (child->seen.size() > 2 * KEPT_OUTPUT) child->seen.erase(0, child->seen.size() - KEPT_OUTPUT);
  return true;
}

void waitForText(Child* child, const std::string& text) {
  while (child->seen.find(text) == std::string::npos)
    if (!readMore(child)) fail(child, ("no \"" + text + "\" in the output").c_str());
}

// The first whole line that begins with `start`.
std::string waitForLine(Child* child, const std::string& start) {
  for (;;) {
    std::size_t at = child->seen.find("\n" + start);
    std::size_t end = at == std::string::npos ? at : child->seen.find('\n', at + 1);
    if (end != std::string::npos) return child->seen.substr(at + 1, end - at - 1);
    if (!readMore(child)) fail(child, ("no line \"" + start + "...\" in the output").c_str());
  }
}

// VmHWM of the child, in MiB; negative when the system does not say.
double peakMemoryMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: vt2_run_driver VT2PATCH PATCH IMAGE [TIMEOUT_SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Child child;
  child.deadline = Clock::now() + std::chrono::seconds(argc == 5 ? std::atoi(argv[4]) : 600);
  start(&child, argv[1], argv[2]);
  waitForText(&child, "ISO: ");
  std::string typed = std::string(argv[3]) + "\n";
  auto typedAt = Clock::now();
  if (write(child.input, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
    fail(&child, "cannot type the image path");
  std::string result = waitForLine(&child, "Game patched");
  std::chrono::duration<double> elapsed = Clock::now() - typedAt;
  double peak = peakMemoryMiB(child.pid);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  std::printf("seconds=%.6f\npeak_mib=%.1f\nline=%s\n", elapsed.count(), peak, result.c_str());
  return 0;
}
