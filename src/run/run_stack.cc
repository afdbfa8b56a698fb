// The order of a stack of patches, from what each expects of a file and what each leaves it as.
#include "run/run_stack.h"

#include <map>
#include <utility>

namespace {

using FileKey = std::pair<std::uint32_t, std::uint32_t>;  // archive id (0: the root table), file id

// What one patch says of a file: what its first item for it expects, and what its last one leaves.
struct FileWord {
  bool expects = false, leaves = false;
  std::uint8_t expectsIn = 0, leavesIn = 0;  // the digests' algorithms
  FileDigest expected, left;
};

std::map<FileKey, FileWord> wordsOf(const PatchBuffer& patch) {
  std::map<FileKey, FileWord> words;
  for (std::int32_t k = 0; k < patchItemCount(patch); ++k) {
    PatchItem item = patchItem(patch, k);
    ItemIdentity identity = patchItemIdentity(patch, k);
    auto [it, first] = words.try_emplace({item.archiveId, item.fileId});
    FileWord& word = it->second;
    if (first && (identity.digests & HAS_SOURCE)) {
      word.expects = true;
      word.expectsIn = identity.algorithm;
      word.expected = identity.source;
    }
    // The last item decides what the file is left as; one without a result leaves it unknown.
    word.leaves = (identity.digests & HAS_RESULT) != 0;
    word.leavesIn = identity.algorithm;
    word.left = identity.result;
  }
  return words;
}

// Whether `after` was made for the file as `before` leaves it.
bool madeFor(const FileWord& after, const FileWord& before) {
  return after.expects && before.leaves && after.expectsIn == before.leavesIn && after.expected == before.left;
}

}  // namespace

bool orderStack(const std::vector<const PatchBuffer*>& patches, std::vector<std::size_t>* order,
                StackConflict* conflict) {
  const std::size_t count = patches.size();
  std::vector<std::map<FileKey, FileWord>> words;
  for (const PatchBuffer* patch : patches) words.push_back(wordsOf(*patch));
  // before[j]: the patches that must come before patch j.
  std::vector<std::vector<bool>> before(count, std::vector<bool>(count, false));
  for (std::size_t a = 0; a < count; ++a)
    for (std::size_t b = a + 1; b < count; ++b)
      for (const auto& [key, first] : words[a]) {
        auto other = words[b].find(key);
        if (other == words[b].end()) continue;
        const FileWord& second = other->second;
        if (madeFor(second, first)) {
          before[b][a] = true;
        } else if (madeFor(first, second)) {
          before[a][b] = true;
        } else if (first.expects && second.expects) {
          *conflict = {a, b, key.first, key.second};
          return false;
        }
      }
  // The first patch in the order given whose patches before it are placed, each time.
  std::vector<bool> placed(count, false);
  order->clear();
  while (order->size() < count) {
    std::size_t next = count;
    for (std::size_t j = 0; j < count && next == count; ++j) {
      if (placed[j]) continue;
      bool ready = true;
      for (std::size_t i = 0; i < count; ++i) ready = ready && (placed[i] || !before[j][i]);
      if (ready) next = j;
    }
    if (next == count) {
      // Each of the rest waits for another: two of them were each made for the other's image.
      for (std::size_t a = 0; a < count; ++a)
        for (std::size_t b = 0; b < count; ++b)
          if (!placed[a] && !placed[b] && before[b][a])
            for (const auto& [key, word] : words[a])
              if (words[b].count(key)) {
                *conflict = {a < b ? a : b, a < b ? b : a, key.first, key.second};
                return false;
              }
      *conflict = {};
      return false;
    }
    placed[next] = true;
    order->push_back(next);
  }
  return true;
}

std::vector<LaterResult> patchResults(const PatchBuffer& patch) {
  std::vector<LaterResult> results;
  for (const auto& [key, word] : wordsOf(patch))
    if (word.leaves) results.push_back({key.first, key.second, word.leavesIn, word.left});
  return results;
}
