// Temporary folders and whole-file helpers for tests.
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, and the
  // pointer it returns points into it.
  std::string pattern = (std::filesystem::temp_directory_path() / "vt2test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (!made) std::abort();
  // Resolved, so that the paths of the tests are the names the program gives files (its journal's).
  root = std::filesystem::canonical(made).string();
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure there instead of throwing an exception out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeWholeFile(const std::string& path, const std::string& text) {
  // Copies byte for byte: line endings stay as given and embedded zero bytes are kept.
  writeWholeFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Stream buffer iterators skip no whitespace. A file that cannot be opened gives an empty vector,
// the same as an empty file.
std::vector<unsigned char> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readWholeText(const std::string& path) {
  std::vector<unsigned char> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}
