// UTF-8 strings and std::filesystem paths: on Windows through UTF-16, elsewhere the bytes as they are.
#include "platform/file_path.h"

#include "platform/platform.h"

#ifdef _WIN32
std::filesystem::path pathFromUtf8(const std::string& text) {
  if (!isValidUtf8(text)) return std::filesystem::path(text);
  std::u16string units = utf16FromUtf8(text);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  const std::wstring& units = path.native();
  return utf8FromUtf16(std::u16string(units.begin(), units.end()));
}
#else
// File names are bytes: no conversion, so that a name that is no valid UTF-8 still reaches its file.
std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(text); }
std::string utf8FromPath(const std::filesystem::path& path) { return path.native(); }
#endif
