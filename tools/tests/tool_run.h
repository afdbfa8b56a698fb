// Runs the real vt2tool for the tests and gives back its exit status and both output streams.
//
// VT2_E2E_TOOL names another vt2tool to run (for instance vt2tool.exe) and VT2_E2E_LAUNCHER a
// program to start it with (wine); tests/windows/run_wine_e2e.sh runs the ToolRunE2E tests that way.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // under Windows, text mode's "\r\n" already turned back into "\n"
  std::string err;
};

ToolRun runTool(const std::vector<std::string>& arguments);
// This build's tool with NAME=VALUE settings added to its environment.
ToolRun runToolWith(const std::vector<std::string>& environment, const std::vector<std::string>& arguments);
// The tool (this build's) under a file-size limit (ulimit -f): a write past it fails.
ToolRun runToolWithFileSizeLimit(const std::vector<std::string>& arguments, long long bytes);
// The tool (this build's) as a user who is not root (nobody, when the tests run as root), so that a
// file's permissions hold for it.
ToolRun runToolUnprivileged(const std::vector<std::string>& arguments);
// This build's sample-image maker writing `image`, under a file-size limit (ulimit -f) when
// `fileSizeLimit` is above 0, with NAME=VALUE settings added to its environment.
ToolRun runSampleMaker(const std::string& image, long long fileSizeLimit = 0,
                       const std::vector<std::string>& environment = {});
// The tool built with a commit hook that ends it after the write named by VT2_CRASH_AFTER_WRITE.
ToolRun runCrashableTool(const std::vector<std::string>& arguments, int crashAfterWrite);
