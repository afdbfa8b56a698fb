// Temporary folders and whole-file helpers for tests.
#pragma once
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return root + "/" + name; }
  std::string root;
};

void writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes);
void writeWholeFile(const std::string& path, const std::string& text);
std::vector<unsigned char> readWholeFile(const std::string& path);
std::string readWholeText(const std::string& path);
