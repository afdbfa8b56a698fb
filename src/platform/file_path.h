// std::filesystem paths to and from the program's UTF-8 path strings, for the code that works with
// std::filesystem (vt2tool, the demo): a path made from a plain std::string would be read in the
// ANSI code page on Windows and lose every character outside it.
#pragma once
#include <filesystem>
#include <string>

// The path that a UTF-8 string names; on Windows a string that is no valid UTF-8 is taken in the
// ANSI code page, as openFile takes it.
std::filesystem::path pathFromUtf8(const std::string& text);
// The path as a UTF-8 string, for the platform's file calls and for messages.
std::string utf8FromPath(const std::filesystem::path& path);
