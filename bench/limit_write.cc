// Times the least a crash-safe in-place write of a case's changes must do: the old bytes read into
// one buffer, one write of a new journal, its sync and its folder's, the changed bytes written, the
// image synced, the journal removed and its folder synced. Usage: vt2_limit_write IMAGE CHANGES (it restores nothing).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "change_list.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "vt2_limit_write: %s: %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fsync(fd) != 0 || close(fd) != 0) fail("cannot sync", folder);
}

// The journal: one record of old bytes for each range, in the change list's own format, read
// straight into one buffer.
std::vector<unsigned char> readOldBytes(int image, const std::vector<ChangeRange>& changes) {
  std::size_t total = 0;
  for (const ChangeRange& range : changes) total += 12 + range.bytes.size();
  std::vector<unsigned char> journal(total);
  std::size_t at = 0;
  for (const ChangeRange& range : changes) {
    for (int i = 0; i < 8; ++i) journal[at + i] = static_cast<unsigned char>(range.offset >> (8 * i));
    for (int i = 0; i < 4; ++i) journal[at + 8 + i] = static_cast<unsigned char>(range.bytes.size() >> (8 * i));
    at += 12;
    if (pread(image, journal.data() + at, range.bytes.size(), static_cast<off_t>(range.offset)) !=
        static_cast<ssize_t>(range.bytes.size()))
      fail("cannot read", "image");
    at += range.bytes.size();
  }
  return journal;
}

// One write of a new journal, then its sync and its folder's.
void writeJournal(const std::string& path, const std::vector<unsigned char>& journal) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail("cannot create", path);
  if (write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size())) fail("cannot write", path);
  if (fsync(fd) != 0 || close(fd) != 0) fail("cannot sync", path);
  syncFolder(folderOf(path));
}

void writeNewBytes(int image, const std::vector<ChangeRange>& changes) {
  for (const ChangeRange& range : changes)
    if (pwrite(image, range.bytes.data(), range.bytes.size(), static_cast<off_t>(range.offset)) !=
        static_cast<ssize_t>(range.bytes.size()))
      fail("cannot write", "image");
  if (fsync(image) != 0) fail("cannot sync", "image");
}

void writeSafely(const std::string& imagePath, const std::vector<ChangeRange>& changes) {
  int image = open(imagePath.c_str(), O_RDWR);
  if (image < 0) fail("cannot open", imagePath);
  std::string journalPath = imagePath + ".journal";
  unlink(journalPath.c_str());  // left by an earlier timing that failed
  writeJournal(journalPath, readOldBytes(image, changes));
  writeNewBytes(image, changes);
  if (close(image) != 0) fail("cannot close", imagePath);
  // Gone for good before success: a journal found later would be played back over the new bytes.
  if (unlink(journalPath.c_str()) != 0) fail("cannot remove", journalPath);
  syncFolder(folderOf(journalPath));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt2_limit_write IMAGE CHANGES\n");
    return 2;
  }
  std::vector<ChangeRange> changes;
  if (!readChangeList(argv[2], &changes)) fail("cannot read", argv[2]);
  auto start = std::chrono::steady_clock::now();
  writeSafely(argv[1], changes);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("seconds=%.6f\n", elapsed.count());
  return 0;
}
