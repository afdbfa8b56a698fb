// The browser's patch maker: the two picked images compared, the patch planned on the original and
// sealed as vt2tool diff makes it, and the patch file handed to the page a stretch at a time.
#include "browser/browser_diff.h"

#include <emscripten.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "browser/browser_run.h"
#include "diff/diff_patch.h"
#include "halt/halt.h"
#include "patch/patch_file.h"
#include "platform/platform.h"
#include "run/run_session.h"

// The page's writer takes the bytes at once (it copies them out of the module's memory); 0 refuses.
EM_JS(int, vt2PagePatchCopy, (std::uint32_t offset, const unsigned char* bytes, std::size_t count),
      { return Module.vt2Copy(BigInt(offset >>> 0), HEAPU8.subarray(bytes, bytes + count)) ? 1 : 0; });

namespace {

// One module makes one patch, so what it made lives as long as the module.
struct BrowserMade {
  DiffPatch patch;
  bool made = false;
} made;

const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A text of the page's, read whole; false when it cannot be.
bool readText(const std::string& path, std::string* text) {
  std::FILE* file = openFile(path.c_str(), "rb");
  if (!file) return false;
  char bytes[4096];
  std::size_t got;
  while ((got = std::fread(bytes, 1, sizeof bytes, file)) > 0) text->append(bytes, got);
  const bool read = !std::ferror(file);
  std::fclose(file);
  return read;
}

// The lines of a list given as one text, as vt2tool takes them one option each.
std::vector<std::string> lines(const std::string& joined) {
  std::vector<std::string> list;
  for (std::size_t at = 0; at < joined.size();) {
    std::size_t end = std::min(joined.find('\n', at), joined.size());
    list.push_back(joined.substr(at, end - at));
    at = end + 1;
  }
  return list;
}

// An image opened for reading, closed however the call ends.
struct OpenImage {
  std::FILE* file;
  explicit OpenImage(const char* path) : file(openFile(path, "rb")) {}
  ~OpenImage() {
    if (file) std::fclose(file);
  }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
};

// vt2tool's refusal: its sentence, then DIFF_NO_PATCH.
int refuse(int code, const std::string& sentence) {
  std::printf("%s. %s", sentence.c_str(), DIFF_NO_PATCH);
  return code;
}

int makePatch(const char* originalPath, const char* modifiedPath, const std::string& texts, int revision) {
  DiffPatch& patch = made.patch;
  std::string changelog, credits;
  if (!readText(texts + "/author", &patch.source.author) || !readText(texts + "/changelog", &changelog) ||
      !readText(texts + "/credits", &credits))
    return refuse(MAKE_FAILED, "The patch's texts cannot be read");
  patch.source.revision = revision;
  patch.source.changelog = lines(changelog);
  patch.source.credits = lines(credits);
  const std::string originalName = fileName(originalPath), modifiedName = fileName(modifiedPath);
  // The session holds the original, as vt2tool's does, and closes it.
  RunSession run;
  run.file = openFile(originalPath, "rb");
  if (!run.file) return refuse(MAKE_UNREADABLE, "The original image cannot be read");
  run.imagePath = originalName.c_str();
  OpenImage modified(modifiedPath);
  if (!modified.file) return refuse(MAKE_UNREADABLE, "The modified image cannot be read");
  if (!makeDiffPatch({originalName, run.file}, {modifiedName, modified.file}, &run, &patch)) {
    std::printf("%s%s", patch.message.c_str(), DIFF_NO_PATCH);
    return patch.end == DiffEnd::unreadable ? MAKE_UNREADABLE : MAKE_REFUSED;
  }
  scramblePatchBytes(patch.bytes.data(), patch.bytes.size());
  made.made = true;
  return MAKE_DONE;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int vt2MakePatch(const char* originalPath, const char* modifiedPath, const char* textsFolder,
                                      int revision) {
  int code = MAKE_FAILED;
  // Whatever fails is said, and no patch is taken for made.
  try {
    code = makePatch(originalPath, modifiedPath, textsFolder, revision);
  } catch (const RunStop& stop) {
    std::printf("%s%s", stop.message.c_str(), DIFF_NO_PATCH);
  } catch (const std::bad_alloc&) {
    std::printf("%s%s", MAKE_OUT_OF_MEMORY, DIFF_NO_PATCH);
  } catch (const std::exception& error) {
    std::printf("%s. %s", error.what(), DIFF_NO_PATCH);
  }
  if (code != MAKE_DONE) {
    made.made = false;
    std::vector<unsigned char>().swap(made.patch.bytes);
  }
  std::fflush(nullptr);
  return code;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t vt2MadeSize() {
  return made.made ? static_cast<std::uint32_t>(made.patch.bytes.size()) : 0;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t vt2MadeStretch() { return BROWSER_MADE_STRETCH; }

EMSCRIPTEN_KEEPALIVE int vt2MadeRange(std::uint32_t from, std::uint32_t to) {
  const std::vector<unsigned char>& bytes = made.patch.bytes;
  if (!made.made || from > to || to > bytes.size()) return COPY_FAILED;
  for (std::uint32_t at = from; at < to;) {
    const std::uint32_t count = std::min(to - at, BROWSER_MADE_STRETCH);
    if (!vt2PagePatchCopy(at, bytes.data() + at, count)) return COPY_FAILED;
    at += count;
  }
  return COPY_DONE;
}

EMSCRIPTEN_KEEPALIVE void vt2ShowMade(const char* name) {
  const ImageDiff& diff = made.patch.diff;
  std::printf(DIFF_WROTE, name, diff.changedFiles, diff.changedFiles == 1 ? "" : "s", made.patch.moved,
              diff.linkedFiles, made.patch.bytes.size());
  std::fflush(nullptr);
}

}  // extern "C"
