// The programs' entry on Windows: wmain, so that a dropped file's path arrives whole whatever its
// language; the arguments are turned into UTF-8 for the program.
#include "platform/platform.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  static std::vector<std::string> words;
  static std::vector<char*> pointers;
  for (int k = 0; k < argc; ++k) {
    std::wstring word = argv[k];
    words.push_back(utf8FromUtf16(std::u16string(word.begin(), word.end())));
  }
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return programMain(argc, pointers.data());
}
