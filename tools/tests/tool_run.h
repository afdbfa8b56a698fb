// Runs the real vt2tool for the tests and gives back its exit status and both output streams.
#pragma once
#include <string>
#include <vector>

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

ToolRun runTool(const std::vector<std::string>& arguments);
