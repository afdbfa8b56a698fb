// Loaded into a program under test with LD_PRELOAD (Linux only): once the program removes a file whose
// name ends in ".vt2undo", every sync of a folder fails with EIO, as on a disc that fails from then on.
// Just before that removal the file's bytes are copied to NAME.unsynced: what a power cut would bring
// back if the folder's entry never reached the disc.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool journalRemoved = false;

bool namesJournal(const char* path) {
  std::size_t length = std::strlen(path), suffix = std::strlen(".vt2undo");
  return length >= suffix && std::strcmp(path + length - suffix, ".vt2undo") == 0;
}

void copyAside(const char* path) {
  int in = open(path, O_RDONLY);
  int out = open((std::string(path) + ".unsynced").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char bytes[1 << 16];
  for (ssize_t got; in >= 0 && out >= 0 && (got = read(in, bytes, sizeof bytes)) > 0;)
    if (write(out, bytes, static_cast<std::size_t>(got)) != got) break;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

}  // namespace

extern "C" int remove(const char* path) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "remove"));
  if (namesJournal(path)) {
    copyAside(path);
    journalRemoved = true;
  }
  return real(path);
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat status;
  if (journalRemoved && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
