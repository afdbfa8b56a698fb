// Starting vt2tool with its output going to files, and waiting for it.
#include "tests/tool_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/program_run.h"
#include "support/temp_files.h"

namespace {

std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset, so NAME= gives the fallback too.
  return value && *value ? value : fallback;
}

// A Windows program's text-mode "\r\n" read back as the "\n" it printed.
std::string unixLines(std::string text) {
  if (!testingWindowsProgram()) return text;
  std::string out;
  // A "\r" is dropped just where "\n" follows it: "a\r\nb\rc" becomes "a\nb\rc".
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// Forks a child that writes its output to two files, waits for it to end, then reads the files
// back. With files instead of pipes, waiting first cannot block on a full pipe, however much the
// program prints. The words are taken by value because execvp wants pointers to writable
// characters.
ToolRun runProgram(std::vector<std::string> words, const std::vector<std::string>& environment,
                   long long fileSizeLimit = 0, bool unprivileged = false) {
  TempDir dir;
  const std::string outPath = dir.path("out"), errPath = dir.path("err");
  std::vector<char*> argv;
  // These pointers reach into the strings of words, so words must not change between here and
  // execvp.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer it is given instead of copying, so the strings must live until
    // execvp has taken them over.
    for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    // Root writes any file whatever its permissions: the run goes on as nobody.
    if (unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    // The limit survives execvp and covers the captured output files as well. A write past it
    // raises SIGXFSZ, which ends a program that neither handles nor ignores it; the status is then
    // -1.
    if (fileSizeLimit > 0) {
      rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execvp(argv[0], argv.data());
    // Reached when execvp fails, so a program that cannot be started shows up as status 127.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  // WEXITSTATUS means something just after a normal exit; a child ended by a signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = unixLines(readWholeText(outPath));
  run.err = unixLines(readWholeText(errPath));
  return run;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string launcher = environmentOr("VT2_E2E_LAUNCHER", "");
  // The launcher is passed as one word, so it cannot carry arguments of its own.
  if (!launcher.empty()) words.push_back(launcher);
  words.push_back(environmentOr("VT2_E2E_TOOL", VT2TOOL_PROGRAM));
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(words, {});
}

ToolRun runToolWith(const std::vector<std::string>& environment, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{VT2TOOL_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(words, environment);
}

ToolRun runToolWithFileSizeLimit(const std::vector<std::string>& arguments, long long bytes) {
  std::vector<std::string> words{VT2TOOL_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(words, {}, bytes);
}

ToolRun runToolUnprivileged(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{VT2TOOL_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(words, {}, 0, true);
}

ToolRun runSampleMaker(const std::string& image, long long fileSizeLimit, const std::vector<std::string>& environment) {
  return runProgram({VT2_SAMPLE_MAKER, image}, environment, fileSizeLimit);
}

ToolRun runCrashableTool(const std::vector<std::string>& arguments, int crashAfterWrite) {
  std::vector<std::string> words{VT2TOOL_CRASHABLE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runProgram(words, {"VT2_CRASH_AFTER_WRITE=" + std::to_string(crashAfterWrite)});
}
