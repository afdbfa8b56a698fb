// Runs code that may end in the program's stop in this process, with standard input fed from a text
// and standard output captured, and gives back what the program printed; and the dialogue's waits
// as tests pass them.
#pragma once
#include <functional>
#include <string>

#include "dialogue/dialogue.h"

// What a captured run's output ends with when a stop (RunStop) came out of its body, after the
// stop's message.
inline const std::string STOPPED = "<<stopped>>";

// Runs `body` with standard input read from `input` and standard output captured; gives what it
// printed, then STOPPED when it stopped.
std::string outputOfRun(const std::function<void()>& body, const std::string& input = "");
// Runs `body` in a child process that may end in any way that exits (a crash seam ends it at a
// chosen write); gives its standard output and sets `exitCode` (0 when the body returned or stopped).
std::string outputOfChild(const std::function<void()>& body, int* exitCode, const std::string& input = "");

// The waits the tests give the dialogue: the pause leaves "<<pause N>>" in standard output where it
// falls, and the idle writes IDLE_MARK straight to the output's descriptor, past the stream's buffer,
// then returns: whatever the dialogue did not flush before its idle comes after the mark.
inline constexpr const char* IDLE_MARK = "<<idle>>";
DialogueWaits testWaits();

// The closing notice as the test build prints it.
std::string closingNotice();
