// Times one command and reports its peak resident memory (from the system's account of the ended
// child), its standard output thrown away. Usage: vt2_time_run TIMEOUT_SECONDS PROGRAM [ARGS...]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

pid_t start(char** argv) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int nowhere = open("/dev/null", O_WRONLY);
  if (nowhere < 0 || dup2(nowhere, 1) < 0) _exit(126);
  close(nowhere);
  execvp(argv[0], argv);
  std::perror(argv[0]);
  _exit(127);
}

// Waits for the child until the deadline; false when it is still running then.
bool waitUntil(pid_t pid, const sigset_t& childEnded, Clock::time_point deadline, int* status, rusage* usage) {
  for (;;) {
    if (wait4(pid, status, WNOHANG, usage) == pid) return true;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    sigtimedwait(&childEnded, nullptr, &wait);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vt2_time_run TIMEOUT_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  // SIGCHLD blocked before the child exists, so that its end is never missed between two waits.
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childEnded, nullptr);
  auto startedAt = Clock::now();
  pid_t pid = start(argv + 2);
  if (pid < 0) {
    std::perror("vt2_time_run: cannot fork");
    return 1;
  }
  int status = 0;
  rusage usage{};
  if (!waitUntil(pid, childEnded, startedAt + std::chrono::seconds(std::atoi(argv[1])), &status, &usage)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "vt2_time_run: %s ran past %s seconds and was ended\n", argv[2], argv[1]);
    return 1;
  }
  std::chrono::duration<double> elapsed = Clock::now() - startedAt;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("seconds=%.6f\npeak_mib=%.1f\nuser_seconds=%.3f\nsystem_seconds=%.3f\nstatus=%d\n", elapsed.count(),
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
              static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6, code);
  return code == 0 ? 0 : 1;
}
