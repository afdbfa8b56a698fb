// Benchmarks of the patcher's hot paths: descrambling, checking a patch, applying items to a sparse
// image, and planning runs of many items, whose time per item must not grow with their number (the
// console text of the runs goes to /dev/null). Run: build/default/bench/vt2_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apply/item_apply.h"
#include "halt/halt.h"
#include "image/file_table.h"
#include "image/image_sectors.h"
#include "image/staged_image.h"
#include "patch/patch_file.h"
#include "patch/patch_writer.h"

namespace {

PatchSource patchOfItems(int count, std::size_t dataLength) {
  PatchSource source;
  source.author = "bench";
  for (int k = 0; k < count; ++k)
    source.items.push_back(
        {static_cast<std::uint32_t>(0x100 + k), 0, 0, 1, 0, std::vector<unsigned char>(dataLength, 0x5A)});
  return source;
}

void BM_Descramble(benchmark::State& state) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    scramblePatchBytes(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Descramble)->Arg(1 << 20)->Arg(32 << 20);

// What descrambling is measured against: copying the same bytes once.
void BM_CopyBaseline(benchmark::State& state) {
  std::vector<unsigned char> from(static_cast<std::size_t>(state.range(0)), 0x33), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyBaseline)->Arg(1 << 20)->Arg(32 << 20);

void BM_CheckPatch(benchmark::State& state) {
  std::vector<unsigned char> bytes = layOutPatch(patchOfItems(static_cast<int>(state.range(0)), 100));
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  char reason[96];
  for (auto _ : state) benchmark::DoNotOptimize(findPatchDamage(patch, reason, sizeof reason));
}
BENCHMARK(BM_CheckPatch)->Arg(100)->Arg(10000);

// A sparse image whose root table lists one three-sector file per item and a pool; rewriting the
// same data in place each time leaves the image as it was, so every iteration does the same work.
void BM_ApplyInPlace(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string path = (std::filesystem::temp_directory_path() / "vt2_bench.iso").string();
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  std::filesystem::resize_file(path, 1400ull << 20);
  std::vector<unsigned char> raw(4 + FILE_ENTRY_SIZE * (count + 1));
  raw[0] = static_cast<unsigned char>(count + 1), raw[1] = static_cast<unsigned char>((count + 1) >> 8);
  for (int k = 0; k <= count; ++k) {
    FileEntry entry{k < count ? 0x100u + k : 0x10303F6Fu, 0, 2, static_cast<std::uint32_t>(3 * k), 0};
    encodeFileEntry(entry, raw.data() + 4 + FILE_ENTRY_SIZE * k);
  }
  std::fseek(file, static_cast<long>(dataOffset(ROOT_TABLE_SECTOR)), SEEK_SET);
  std::fwrite(raw.data(), raw.size(), 1, file);
  std::fflush(file);

  std::vector<unsigned char> bytes = layOutPatch(patchOfItems(count, 5000));
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  std::fflush(stdout);
  int console = dup(1);
  int devNull = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    dup2(devNull, 1);
    applyItems(patch, file, path.c_str());
    std::fflush(stdout);
    dup2(console, 1);
  }
  close(devNull);
  close(console);
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ApplyInPlace)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

// Plans a patch against a sparse image of 4 GiB whose root table is `root`, committing nothing, so
// every iteration does the same work.
void planOnly(benchmark::State& state, const std::vector<FileEntry>& root, const PatchSource& source) {
  std::string path = (std::filesystem::temp_directory_path() / "vt2_bench_plan.iso").string();
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  std::filesystem::resize_file(path, 4096ull << 20);
  std::vector<unsigned char> raw(4 + FILE_ENTRY_SIZE * root.size());
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<unsigned char>(root.size() >> (8 * i));
  for (std::size_t k = 0; k < root.size(); ++k) encodeFileEntry(root[k], raw.data() + 4 + FILE_ENTRY_SIZE * k);
  std::fseek(file, static_cast<long>(dataOffset(ROOT_TABLE_SECTOR)), SEEK_SET);
  std::fwrite(raw.data(), raw.size(), 1, file);
  std::fflush(file);
  std::vector<unsigned char> bytes = layOutPatch(source);
  PatchBuffer patch{bytes.data(), static_cast<std::int32_t>(bytes.size()), nullptr};
  std::FILE* devNull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    StagedImage image;
    stageImage(&image, file, path.c_str());
    image.messages = devNull;
    RunPlan plan;
    plan.showProgress = false;
    planItems(patch, &image, &plan);
    benchmark::DoNotOptimize(plan.notWritten);
    releaseStagedImage(&image);
  }
  std::fclose(devNull);
  std::fclose(file);
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.items.size()));
}

// Every item rewrites a one-sector file in place: each cuts into the staged segments of the ones
// before it.
void BM_PlanInPlace(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<FileEntry> root;
  for (std::uint32_t k = 0; k < count; ++k) root.push_back({0x100 + k, 0, 0, 2 * k, 0});
  root.push_back({POOL_FILE_ID, 0, 99, 2 * count, 0});
  planOnly(state, root, patchOfItems(static_cast<int>(count), 1000));
}
BENCHMARK(BM_PlanInPlace)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Every other item shrinks a four-sector file to one, leaving a region of three; the others grow a
// one-sector file to five, which no region holds, so first fit looks past every region so far.
void BM_PlanShrinkAndGrow(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<FileEntry> root;
  PatchSource source;
  for (std::uint32_t k = 0; k < count; ++k) {
    bool shrinks = k % 2 == 0;
    root.push_back({0x100 + k, 0, static_cast<std::uint16_t>(shrinks ? 3 : 0), 8 * k, 0});
    source.items.push_back({0x100 + k, 0, 0, 1, 0, std::vector<unsigned char>(shrinks ? 100 : 4 * 2048 + 1, 0x5A)});
  }
  root.push_back({POOL_FILE_ID, 0, 0x3FFF, 8 * count, 0});
  planOnly(state, root, source);
}
BENCHMARK(BM_PlanShrinkAndGrow)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
