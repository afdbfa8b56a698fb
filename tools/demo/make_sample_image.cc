// Builds the demo's sample disc image (demo code, shipped for authors to try vt2tool on): a sparse
// 1.4 GB file, a root table of a few files, one internal archive and a pool. It lays its bytes out
// on its own, sharing with the programs it feeds only the platform layer's file calls and the tools'
// writing of an output, whole under its name or not at all (output_file.h).
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "output_file.h"
#include "platform/platform.h"

namespace {

constexpr std::uint64_t SECTOR = 2048;
constexpr std::uint64_t IMAGE_BYTES = 1400ull * 1024 * 1024;
constexpr std::uint32_t ROOT_TABLE = 1840;   // absolute sector
constexpr std::uint32_t DATA_BASE = 671693;  // entry sectors count from here

struct Entry {
  std::uint32_t id;
  std::uint16_t aux;
  std::uint16_t blocks;  // sectors less one
  std::uint32_t sector;  // relative to DATA_BASE
  std::uint32_t size;
};

void put(std::vector<unsigned char>& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::vector<unsigned char> tableBytes(const std::vector<Entry>& entries) {
  std::vector<unsigned char> out;
  put(out, static_cast<std::uint32_t>(entries.size()), 4);
  for (const Entry& e : entries) {
    put(out, e.id, 4);
    put(out, e.aux, 2);
    put(out, e.blocks, 2);
    put(out, e.sector, 4);
    put(out, e.size, 4);
  }
  return out;
}

std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

// The image's bytes that are not zeros, each at its offset.
using Pieces = std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>>;

bool fillImage(void* context, std::FILE* file, std::uint64_t* size) {
  *size = IMAGE_BYTES;
  // The size first, so that the whole file is a hole that the writes fill in: no 1.4 GB written.
  if (!setSparseFileSize(file, IMAGE_BYTES)) return false;
  for (const auto& [offset, bytes] : *static_cast<const Pieces*>(context))
    if (!writeFileAt(file, offset, bytes.data(), bytes.size())) return false;
  return true;
}

}  // namespace

// The platform's entry: on Windows the image's path arrives in UTF-8 whatever its language.
int programMain(int argc, char** argv) {
  ignoreFileSizeSignal();  // a write past a file-size limit fails as on a full disc, and is said
  prepareConsole();
  const std::string usage = std::string("usage: ") + argv[0] +
                            " IMAGE\nWrites a sparse sample disc image (1.4 GB on paper) of the demo to IMAGE.\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printText(stdout, "%s", usage.c_str());
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    printText(stderr, "%s", usage.c_str());
    return 1;
  }
  const std::string path = argv[1];
  const std::string title = "VANTARRA II - original title screen text\n";
  const std::string menu = "New game\nContinue\nOptions\n";
  const std::string prologue = "Prologue: the caravan leaves Caldrith at dawn.\n";
  const std::string chapter = "Chapter 1: (untranslated)\n";
  const std::string epilogue = "Epilogue: the end.\n";

  const std::vector<Entry> root = {
      {0x00001000, 0x0001, 0, 16, static_cast<std::uint32_t>(title.size())},
      {0x00001001, 0x0001, 1, 17, static_cast<std::uint32_t>(menu.size())},
      {0x00002000, 0x0002, 7, 32, 8 * 2048},  // the internal archive; its table is at its first sector
      {0x00003000, 0x0003, 3, 64, 4 * 2048},
      // The pool: 4096 spare sectors (8 MiB), room for a file of more than the 4 MiB from which the
      // patcher shows how far it is writing (the demo's larger patch).
      {0x10303F6F, 0x0000, 4095, 1024, 0},
  };
  const std::vector<Entry> archive = {
      {0x00002001, 0x0010, 0, 33, static_cast<std::uint32_t>(prologue.size())},
      {0x00002002, 0x0010, 0, 34, static_cast<std::uint32_t>(chapter.size())},
      {0x00002003, 0x0010, 0, 35, static_cast<std::uint32_t>(epilogue.size())},
  };

  Pieces pieces = {
      {ROOT_TABLE * SECTOR, tableBytes(root)},     {(DATA_BASE + 32) * SECTOR, tableBytes(archive)},
      {(DATA_BASE + 16) * SECTOR, text(title)},    {(DATA_BASE + 17) * SECTOR, text(menu)},
      {(DATA_BASE + 33) * SECTOR, text(prologue)}, {(DATA_BASE + 34) * SECTOR, text(chapter)},
      {(DATA_BASE + 35) * SECTOR, text(epilogue)},
  };

  // Only ever a new file: a name given by mistake may be a real image. The image is written to a
  // temporary file beside it and named only once whole, never over what took the name meanwhile.
  if (nameIsTaken(path.c_str())) {
    printText(stderr, "%s exists already; the sample image is only written to a new file\n", path.c_str());
    return 2;
  }
  std::string error;
  NewFile written = writeNewFileThrough(path, fillImage, &pieces, &error);
  if (written == NewFile::notWritten) {
    // A half-written image must not pass for a sample: none is left, under its name or beside it.
    printText(stderr, "%s\nUnable to write %s; nothing is left under its name\n", error.c_str(), path.c_str());
    return 2;
  }
  if (written == NewFile::nameUnsynced) {
    printText(stderr, "%s. %s is whole, but the system may lose its name if it stops before it writes the folder\n",
              error.c_str(), path.c_str());
    return 2;
  }
  printText(stdout, "Wrote the sample image %s\n", path.c_str());
  return 0;
}
