// Lays a patch out block after block and scrambles it.
#include "patch/patch_writer.h"

#include "patch/patch_file.h"
#include "platform/little_endian.h"

namespace {

// The value is worked out before the buffer is reached: working it out may grow the buffer.
void putU32At(std::vector<unsigned char>& out, std::size_t at, std::uint32_t value) { putU32(out.data() + at, value); }

// Returns the number's offset rather than a pointer, because later appends may move the buffer.
std::uint32_t appendU32(std::vector<unsigned char>& out, std::uint32_t value) {
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out.resize(out.size() + 4);
  putU32At(out, at, value);
  return at;
}

// The closing zero byte is written even for an empty text, which therefore takes one byte and
// still has an offset of its own.
std::uint32_t appendText(std::vector<unsigned char>& out, const std::string& text) {
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return at;
}

// A count, a table of offsets, then the texts. Offsets count from the table's start, just past the
// count: with "ab" and "c" and the list at 100, the table is at 104, the texts at 112 and 115, and
// the table holds 8 and 11. An empty list is just a zero count.
std::uint32_t appendList(std::vector<unsigned char>& out, const std::vector<std::string>& texts) {
  std::uint32_t list = appendU32(out, static_cast<std::uint32_t>(texts.size()));
  std::uint32_t offsets = static_cast<std::uint32_t>(out.size());
  out.resize(out.size() + 4 * texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) putU32At(out, offsets + 4 * k, appendText(out, texts[k]) - offsets);
  return list;
}

// `room`: each item's data length, its data left zero; null: each item's own data.
std::vector<unsigned char> layOut(const PatchSource& source, const std::vector<std::uint64_t>* room) {
  std::vector<unsigned char> out(PATCH_HEADER_SIZE);
  // The data make up most of a patch: room for them at once, so that they are copied only once.
  std::size_t data = 0;
  for (std::size_t k = 0; k < source.items.size(); ++k)
    if (source.items[k].linkId == 0) data += room ? static_cast<std::size_t>((*room)[k]) : source.items[k].data.size();
  // Only a capacity: longer texts than allowed for here cost a reallocation, nothing else. The
  // seal's size is included so that sealPatchLayout can append without moving the data.
  out.reserve(PATCH_HEADER_SIZE + source.author.size() + 1 + PATCH_INFO_SIZE + 4096 +
              PATCH_ITEM_SIZE * source.items.size() + data + PATCH_SEAL_SIZE);
  for (int i = 0; i < 4; ++i) out[i] = PATCH_MAGIC[i];
  putU32At(out, 12, static_cast<std::uint32_t>(source.revision));
  appendText(out, source.author);

  std::uint32_t info = static_cast<std::uint32_t>(out.size());
  putU32At(out, 4, info);
  out.resize(out.size() + PATCH_INFO_SIZE);
  // The info block's three offsets count from its own start, unlike the header's offsets and the
  // items' data offsets, which count from the start of the layout.
  putU32At(out, info + 0, appendList(out, source.changelog) - info);
  putU32At(out, info + 4, appendList(out, source.credits) - info);
  putU32At(out, info + 8, appendText(out, source.otherInfo) - info);

  std::uint32_t block = appendU32(out, static_cast<std::uint32_t>(source.items.size()));
  putU32At(out, 8, block);
  // All records are made before any data is appended, so that they stay contiguous and record k
  // can be found by multiplication.
  out.resize(out.size() + PATCH_ITEM_SIZE * source.items.size());
  for (std::size_t k = 0; k < source.items.size(); ++k) {
    const PatchItemSource& item = source.items[k];
    std::size_t record = block + 4 + PATCH_ITEM_SIZE * k;
    putU32At(out, record + 0, item.fileId);
    putU32At(out, record + 12, item.entrySize);
    putU32At(out, record + 16, item.archiveId);
    putU32At(out, record + 20, item.linkId);
    putU32At(out, record + 24, item.flag);
    // A link item keeps the zeros of the resize as its data offset and length.
    if (item.linkId == 0) {
      // Taken before the data is appended, while the buffer's size is still the place where they
      // will start.
      putU32At(out, record + 4, static_cast<std::uint32_t>(out.size()));
      // Indexed by item, not by data item: link items need a place in the list too, though it is
      // not read.
      std::size_t length = room ? static_cast<std::size_t>((*room)[k]) : item.data.size();
      putU32At(out, record + 8, static_cast<std::uint32_t>(length));
      if (room)
        out.resize(out.size() + length);
      else
        out.insert(out.end(), item.data.begin(), item.data.end());
    }
    // Last: the block's check covers the record's other bytes.
    encodeItemIdentity(item.identity, out.data() + record);
  }
  return out;
}

}  // namespace

std::vector<unsigned char> layOutPatch(const PatchSource& source) { return layOut(source, nullptr); }

std::vector<unsigned char> layOutPatchWithRoom(const PatchSource& source,
                                               const std::vector<std::uint64_t>& dataLengths) {
  return layOut(source, &dataLengths);
}

void sealPatchLayout(std::vector<unsigned char>* layout) {
  // Taken before the buffer grows, so the digest covers the body without the seal.
  std::uint64_t digest = patchSealDigest(layout->data(), layout->size());
  std::size_t at = layout->size();
  layout->resize(at + PATCH_SEAL_SIZE);
  for (std::size_t i = 0; i < sizeof PATCH_SEAL_MAGIC; ++i) (*layout)[at + i] = PATCH_SEAL_MAGIC[i];
  putU64(layout->data() + at + sizeof PATCH_SEAL_MAGIC, digest);
}

std::vector<unsigned char> buildPatch(const PatchSource& source) {
  std::vector<unsigned char> bytes = layOutPatch(source);
  // Before scrambling: the digest is of the plain bytes, and the seal gets scrambled along with
  // them.
  sealPatchLayout(&bytes);
  scramblePatchBytes(bytes.data(), bytes.size());
  return bytes;
}
