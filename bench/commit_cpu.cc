// Measures the processor time of a run's commit alone: the patch is planned against the image as
// the patcher plans it, then committed through the undo journal, and the user and system time of the
// commit are printed. Usage: vt2_commit_cpu PATCH IMAGE (the image is patched for real).
#include <sys/resource.h>

#include <cstdio>

#include "apply/item_apply.h"
#include "commit/commit.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "platform/platform.h"

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt2_commit_cpu PATCH IMAGE\n");
    return 2;
  }
  PatchBuffer patch;
  if (loadPatch(argv[1], &patch) != PatchLoad::loaded) {
    std::fprintf(stderr, "vt2_commit_cpu: cannot load %s\n", argv[1]);
    return 1;
  }
  std::FILE* file = openFile(argv[2], "r+b");
  if (!file) {
    std::fprintf(stderr, "vt2_commit_cpu: cannot open %s\n", argv[2]);
    return 1;
  }
  StagedImage image;
  stageImage(&image, file, argv[2]);
  RunPlan plan;
  plan.showProgress = false;
  planItems(patch, &image, &plan);
  CommitOptions options;
  options.files = changedFiles(plan);  // as the run's commit step hands them on
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  CommitMeasure written = commitStagedImage(&image, options);
  getrusage(RUSAGE_SELF, &after);
  std::printf("user_ms=%.3f\nsystem_ms=%.3f\nbytes=%llu\nranges=%llu\n",
              (seconds(after.ru_utime) - seconds(before.ru_utime)) * 1000,
              (seconds(after.ru_stime) - seconds(before.ru_stime)) * 1000,
              static_cast<unsigned long long>(written.bytes), static_cast<unsigned long long>(written.ranges));
  releaseStagedImage(&image);
  std::fclose(file);
  releasePatch(&patch);
  return 0;
}
