// Temporary file, sync, rename: a failed or interrupted write never leaves a half file in place.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// A name beside the target that nothing uses yet; a random part keeps two runs apart.
fs::path temporaryBeside(const fs::path& target) {
  std::random_device random;
  for (;;) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()));
    fs::path candidate = target;
    candidate += suffix;
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !ec) return candidate;
  }
}

bool fail(std::string* error, const std::string& what, const fs::path& path, const std::string& reason) {
  *error = what + " " + path.string() + ": " + reason;
  return false;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const unsigned char* bytes, std::size_t count, std::string* error) {
  const fs::path target(path);
  const fs::path temporary = temporaryBeside(target);
  std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
  if (!file) return fail(error, "Unable to create", temporary, std::strerror(errno));
  // The data must be on the disc before the rename makes them the target's.
  int failure = 0;
  auto check = [&failure](bool ok) {
    if (!ok && !failure) failure = errno ? errno : EIO;
  };
  errno = 0;
  check(count == 0 || std::fwrite(bytes, count, 1, file) == 1);
  check(failure || std::fflush(file) == 0);
  check(failure || syncFile(file));
  check(std::fclose(file) == 0);
  std::error_code ignored;
  if (failure) {
    fs::remove(temporary, ignored);
    return fail(error, "Unable to write", temporary, std::strerror(failure));
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ignored);
    return fail(error, "Unable to replace", target, ec.message());
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(fs::path(a), fs::path(b), ec) && !ec;
}
