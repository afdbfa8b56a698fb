// Runs code that ends in the program's stop inside a death test, with standard input fed from a
// text and standard output captured, and gives back what the program printed.
#pragma once
#include <functional>
#include <string>

// The exit code of the test build's idle stand-in.
inline constexpr int IDLE_EXIT_CODE = 77;

// Runs `body` in a child process; expects it to reach the idle and returns its standard output.
std::string outputUntilHalt(const std::function<void()>& body, const std::string& input = "");
// Runs `body` in a child process that may end in any way that exits (the idle, a crash seam);
// gives its standard output and sets `exitCode`.
std::string outputOfChild(const std::function<void()>& body, int* exitCode, const std::string& input = "");
// The closing notice as the test build prints it.
std::string closingNotice();
