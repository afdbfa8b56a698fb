// Fuzz target: any bytes as a manifest. Reading it must give a patch or mistakes tied to their
// lines, never a crash, an abort or an exception that escapes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manifest.h"

namespace {

// One folder for the run, with one data file the manifests may name.
const std::string& manifestPath() {
  static std::string path = [] {
    char folder[] = "/tmp/vt2fuzz-manifest-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    std::string data = std::string(folder) + "/small.bin";
    if (std::FILE* file = std::fopen(data.c_str(), "wb")) {
      std::fputs("data", file);
      std::fclose(file);
    }
    return std::string(folder) + "/m.toml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = manifestPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0) std::fwrite(data, size, 1, file);
  std::fclose(file);
  Manifest manifest;
  std::vector<ManifestError> errors;
  ManifestRead read = readManifest(path, &manifest, &errors);
  if (read == ManifestRead::mistaken && errors.empty()) std::abort();
  for (const ManifestError& e : errors)
    if (e.line < 1 || e.message.empty()) std::abort();
  return 0;
}
