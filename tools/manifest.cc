// The manifest reader: TOML in, a checked PatchSource out, every mistake tied to its line.
#include "manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include <toml.hpp>

#include "patch/patch_file.h"
#include "platform/file_path.h"
#include "platform/platform.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// Turns a TOML manifest into a PatchSource with its data files loaded, and writes manifest text
// back from a PatchSource. readManifest takes in the whole text and refuses bad UTF-8 and deep
// nesting before the TOML reader runs; the parsed root then goes to readDocument, which hands the
// item tables to readItem. The value helpers answer a bad value with an empty optional or a
// shorter list and append to one shared error list, so a single run can report many mistakes. What
// was read counts only if that list ends empty. manifestText writes the same keys and id form that
// the reader takes.
constexpr std::string_view TOP_KEYS[] = {"author", "revision", "changelog", "credits", "other_info", "items"};
constexpr std::string_view ITEM_KEYS[] = {"file", "archive", "data", "entry_size", "flag", "link"};
// The two lists below repeat the arrays above as text for the unknown-key message. A key added to
// an array must be added here too, or the message would name the wrong set.
constexpr const char* TOP_KEY_LIST = "author, revision, changelog, credits, other_info, items";
constexpr const char* ITEM_KEY_LIST = "file, archive, data, entry_size, flag, link";
// Deeper nesting is refused before the TOML reader sees it.
constexpr int NESTING_LIMIT = 64;
// The patcher measures a patch as a signed 32-bit file position.
constexpr std::uint64_t PATCH_SIZE_LIMIT = PATCH_LENGTH_LIMIT;

// Passed by reference through the helpers. The error list belongs to readManifest's caller and is
// only appended to here.
struct Reading {
  fs::path folder;  // data paths are relative to the manifest's folder
  std::vector<ManifestError>* errors;
};

// Every reading goes through these three: a value's line, the value under a key, and its kind.
std::int64_t lineOf(const toml::value& node) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(node.location().line()));
}

// Null when the key is absent, which lets callers tell a missing key from one with a bad value.
// The pointer leads into the table, so it is good only while the parsed document lives.
const toml::value* valueAt(const toml::table& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// Records and returns: the caller decides whether to go on. The order of calls does not matter
// across lines, since readManifest sorts by line at the end.
void mistake(Reading& r, std::int64_t line, std::string message) { r.errors->push_back({line, std::move(message)}); }

// The words are made to follow "not" in a message, article included. The several date and time
// kinds share the default.
const char* typeName(const toml::value& node) {
  switch (node.type()) {
    case toml::value_t::string: return "a string";
    case toml::value_t::integer: return "an integer";
    case toml::value_t::floating: return "a number with a fraction";
    case toml::value_t::boolean: return "a boolean";
    case toml::value_t::array: return "an array";
    case toml::value_t::table: return "a table";
    default: return "a date or time";
  }
}

bool known(std::string_view key, const std::string_view* keys, std::size_t count) {
  return std::find(keys, keys + count, key) != keys + count;
}

// Adds one mistake for each key outside the list, so a misspelt optional key is reported instead
// of being ignored.
void checkKeys(Reading& r, const toml::table& table, const std::string_view* keys, std::size_t count, const char* where,
               const char* keyList) {
  for (const auto& [key, node] : table)
    if (!known(key, keys, count))
      mistake(r, lineOf(node), "unknown key \"" + key + "\" (" + where + " takes " + keyList + ")");
}

// A text of the patch: any TOML string without a zero byte, which would end it early.
std::optional<std::string> text(Reading& r, const toml::value& node, const std::string& what) {
  if (!node.is_string()) {
    mistake(r, lineOf(node), what + " must be a string, not " + typeName(node));
    return std::nullopt;
  }
  const std::string& value = node.as_string().str;
  if (value.find('\0') != std::string::npos) {
    mistake(r, lineOf(node), what + " holds a zero byte, which would cut it short");
    return std::nullopt;
  }
  // An empty string passes; a caller that needs a name, as dataFile does, checks for that itself.
  return value;
}

// A bad element is reported and left out while the rest are still read, so the result can be
// shorter than the array. That does no harm, as the recorded mistake already fails the whole
// manifest.
std::vector<std::string> textList(Reading& r, const toml::value& node, const std::string& what) {
  std::vector<std::string> texts;
  if (!node.is_array()) {
    mistake(r, lineOf(node), what + " must be an array of strings, not " + typeName(node));
    return texts;
  }
  for (const toml::value& element : node.as_array())
    if (std::optional<std::string> t = text(r, element, "each " + what + " entry")) texts.push_back(*t);
  return texts;
}

// Both bounds are allowed values. Callers narrow the result with a cast, so the range they pass
// must fit the type they cast to: entry_size, for example, is held to 0 to UINT32_MAX before it
// becomes a std::uint32_t.
std::optional<std::int64_t> integer(Reading& r, const toml::value& node, const std::string& what, std::int64_t low,
                                    std::int64_t high) {
  if (!node.is_integer()) {
    mistake(r, lineOf(node), what + " must be an integer, not " + typeName(node));
    return std::nullopt;
  }
  std::int64_t value = node.as_integer();
  if (value < low || value > high) {
    mistake(r, lineOf(node),
            what + " " + std::to_string(value) + " is out of range (" + std::to_string(low) + " to " +
                std::to_string(high) + ")");
    return std::nullopt;
  }
  return value;
}

// Ids are hex strings, so that a decimal number can never be taken for one.
std::optional<std::uint32_t> hexId(Reading& r, const toml::value& node, const std::string& what, bool zeroAllowed) {
  std::uint32_t id = 0;
  if (!node.is_string()) {
    mistake(r, lineOf(node), what + " must be a hex string like \"0x10303F6F\", not " + typeName(node));
    return std::nullopt;
  }
  const std::string& value = node.as_string().str;
  if (!parseHexId(value, &id)) {
    mistake(r, lineOf(node), what + " \"" + value + "\" is not an id (1 to 8 hex digits, like \"0x10303F6F\")");
    return std::nullopt;
  }
  if (id == 0 && !zeroAllowed) {
    // In an item record 0 means "none": the field would silently change the item's meaning.
    mistake(r, lineOf(node), what + " 0 means none; leave the key out instead");
    return std::nullopt;
  }
  return id;
}

// The whole data file, or a mistake when it cannot be read or is too large for an entry.
std::optional<std::vector<unsigned char>> dataFile(Reading& r, const toml::value& node, fs::path* resolved) {
  // A missing or unreadable file is a mistake on the line of the data key, not a failure of the
  // run, so the other items are still looked at.
  std::optional<std::string> name = text(r, node, "data");
  if (!name) return std::nullopt;
  if (name->empty()) {
    mistake(r, lineOf(node), "data names no file");
    return std::nullopt;
  }
  fs::path path = pathFromUtf8(*name);
  // Taken from the manifest's folder, so the same manifest works from whatever directory the tool
  // is run in. For a manifest named without a folder, that folder is empty and the path is used as
  // it stands.
  if (path.is_relative()) path = r.folder / path;
  *resolved = path;
  const std::string shown = utf8FromPath(path);
  // A FIFO or a device would block the read or never end it.
  bool notRegular = false;
  std::FILE* file = openRegularFileForReading(shown.c_str(), &notRegular);
  if (!file) {
    mistake(r, lineOf(node),
            "cannot read data file " + shown + ": " + (notRegular ? "not a regular file" : std::strerror(errno)));
    return std::nullopt;
  }
  // The size is tested before each read of up to 65536 bytes, so the buffer can pass the limit by
  // at most one byte less than a chunk.
  std::vector<unsigned char> bytes;
  unsigned char chunk[1 << 16];
  std::size_t got = 0;
  // Read no further than the limit: a huge file is refused without being held.
  while (bytes.size() < PATCH_DATA_LIMIT && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  // fread gives 0 both at the end of the file and on an error; only ferror tells a whole file from
  // a broken read. errno is saved before fclose, which may change it.
  bool failed = std::ferror(file) != 0;
  int readErrno = errno;
  std::fclose(file);
  if (failed) {
    mistake(r, lineOf(node), "cannot read data file " + shown + ": " + std::strerror(readErrno));
    return std::nullopt;
  }
  // The limit itself is already too much: a file of exactly PATCH_DATA_LIMIT bytes is refused.
  if (bytes.size() >= PATCH_DATA_LIMIT) {
    mistake(r, lineOf(node),
            "data file " + shown + " holds " + std::to_string(PATCH_DATA_LIMIT) +
                " bytes or more; an entry holds less than 0x4000 sectors of 2048 bytes");
    return std::nullopt;
  }
  return bytes;
}

// One item as read, with what readDocument files beside it. dataPath stays empty for a link item
// and for one whose data were not read.
struct ItemReading {
  PatchItemSource item;
  std::string dataPath;
  std::int64_t line = 0;
  bool ok = true;
};

// Goes through all of an item's keys even after a mistake, so that its faults are reported
// together. With loadData false the keys are still checked but the data file is not opened;
// readDocument asks for that once the patch has grown too large.
ItemReading readItem(Reading& r, const toml::value& itemNode, bool loadData) {
  ItemReading out;
  out.line = lineOf(itemNode);
  const toml::table& table = itemNode.as_table();
  std::size_t before = r.errors->size();
  checkKeys(r, table, ITEM_KEYS, std::size(ITEM_KEYS), "an item", ITEM_KEY_LIST);

  if (const toml::value* node = valueAt(table, "file")) {
    if (auto id = hexId(r, *node, "file", true)) out.item.fileId = *id;
  } else {
    mistake(r, out.line, "item has no file id (file = \"0x...\")");
  }
  if (const toml::value* node = valueAt(table, "archive"))
    if (auto id = hexId(r, *node, "archive", false)) out.item.archiveId = *id;

  // All four are looked up first, because whether entry_size and flag are allowed depends on
  // whether the item is data or a link.
  const toml::value* data = valueAt(table, "data");
  const toml::value* link = valueAt(table, "link");
  const toml::value* entrySize = valueAt(table, "entry_size");
  const toml::value* flag = valueAt(table, "flag");
  // With both keys or neither the item's kind is unknown, so neither value is read and no data
  // file is opened.
  if (data && link) {
    mistake(r, out.line, "item has both data and link; it is one or the other");
  } else if (!data && !link) {
    mistake(r, out.line, "item has neither data nor link");
  } else if (link) {
    if (auto id = hexId(r, *link, "link", false)) out.item.linkId = *id;
    // A link item's entry takes everything from its target; these would be silently dropped.
    if (entrySize) mistake(r, lineOf(*entrySize), "a link item takes no entry_size");
    if (flag) mistake(r, lineOf(*flag), "a link item takes no flag");
  } else {
    if (flag)
      if (auto value = integer(r, *flag, "flag", 0, 2)) out.item.flag = static_cast<std::uint32_t>(*value);
    // Stays empty when entry_size is absent or bad; the size then falls back to the length of the
    // data. A file of 5000 bytes without the key gives 5000, while entry_size = 0 is kept as 0.
    std::optional<std::int64_t> size;
    if (entrySize) size = integer(r, *entrySize, "entry_size", 0, UINT32_MAX);
    if (loadData) {
      fs::path resolved;
      if (auto bytes = dataFile(r, *data, &resolved)) {
        out.item.data = std::move(*bytes);
        out.dataPath = utf8FromPath(resolved);
      }
    }
    out.item.entrySize = size ? static_cast<std::uint32_t>(*size) : static_cast<std::uint32_t>(out.item.data.size());
  }
  out.ok = r.errors->size() == before;
  return out;
}

// Four bytes for the list, then for each text four more, its bytes and one after them. For "ab"
// and "c" that is 4 + (4 + 2 + 1) + (4 + 1 + 1) = 17; an empty list takes 4. It must stay in step
// with the layout of the patch writer, or the size limit is judged wrongly.
std::uint64_t listBytes(const std::vector<std::string>& texts) {
  std::uint64_t bytes = 4;
  for (const std::string& t : texts) bytes += 4 + t.size() + 1;
  return bytes;
}

void readDocument(Reading& r, const toml::table& root, Manifest* manifest) {
  auto get = [&root](const char* key) { return valueAt(root, key); };
  PatchSource& source = manifest->source;
  checkKeys(r, root, TOP_KEYS, std::size(TOP_KEYS), "the manifest", TOP_KEY_LIST);
  if (const toml::value* node = get("author")) {
    if (auto t = text(r, *node, "author")) source.author = *t;
  } else {
    mistake(r, 1, "the manifest has no author (author = \"...\")");
  }
  if (const toml::value* node = get("revision")) {
    if (auto value = integer(r, *node, "revision", INT32_MIN, INT32_MAX))
      source.revision = static_cast<std::int32_t>(*value);
  } else {
    mistake(r, 1, "the manifest has no revision (revision = 1)");
  }
  if (const toml::value* node = get("changelog")) source.changelog = textList(r, *node, "changelog");
  if (const toml::value* node = get("credits")) source.credits = textList(r, *node, "credits");
  if (const toml::value* node = get("other_info"))
    if (auto t = text(r, *node, "other_info")) source.otherInfo = *t;

  const toml::value* itemsNode = get("items");
  // A manifest without items is accepted and leaves the item list empty.
  if (!itemsNode) return;
  if (!itemsNode->is_array()) {
    mistake(r, lineOf(*itemsNode),
            "items must be written as [[items]] tables, not " + std::string(typeName(*itemsNode)));
    return;
  }
  // Everything the patch holds besides the items, as the writer lays it out, its seal included.
  std::uint64_t patchBytes = PATCH_HEADER_SIZE + source.author.size() + 1 + PATCH_INFO_SIZE +
                             listBytes(source.changelog) + listBytes(source.credits) + source.otherInfo.size() + 1 + 4 +
                             PATCH_SEAL_SIZE;
  // Set once, so the size mistake is reported only for the item that passes the limit, not again
  // for each one after it.
  bool tooLarge = false;
  for (const toml::value& element : itemsNode->as_array()) {
    if (!element.is_table()) {
      mistake(r, lineOf(element), "each item must be a table, not " + std::string(typeName(element)));
      continue;
    }
    ItemReading item = readItem(r, element, !tooLarge);
    // The data are counted before the item is moved into the source below, which would leave
    // nothing to measure.
    patchBytes += PATCH_ITEM_SIZE + item.item.data.size();
    if (!tooLarge && patchBytes > PATCH_SIZE_LIMIT) {
      tooLarge = true;  // the data of later items are not read any more
      mistake(r, item.line,
              "with this item the patch would exceed " + std::to_string(PATCH_SIZE_LIMIT) +
                  " bytes, more than the patcher can read");
    }
    // Holds paths of loaded data files only, so its indexes do not match the items' once a link
    // item comes between. itemLines and source.items grow together, and index k means the same
    // item in both.
    if (!item.dataPath.empty()) manifest->dataPaths.push_back(item.dataPath);
    manifest->itemLines.push_back(item.line);
    source.items.push_back(std::move(item.item));
  }
}

// The parser's message without its "[error] " mark and the source excerpt after its first line.
std::string firstLineOf(const char* what) {
  std::string message = what;
  // Without a newline, find gives npos and substr keeps the whole message. The mark erased below
  // is 8 characters long, its space included.
  message = message.substr(0, message.find('\n'));
  if (message.rfind("[error] ", 0) == 0) message.erase(0, 8);
  return message;
}

// A TOML document is UTF-8. Checked first, also because the TOML reader's own report of a bad
// sequence inside a string reads outside its buffer. Gives the line of the first bad sequence.
std::optional<std::int64_t> invalidUtf8(const std::string& content) {
  std::int64_t line = 1;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const unsigned char* end = p + content.size();
  while (p < end) {
    unsigned char c = *p;
    // The lead byte says how many bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. A byte
    // of the form 10xxxxxx cannot lead and gives -1, as do 0xF8 and above.
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // Also refuses a sequence cut off by the end of the text, so the loop below never reads past
    // it.
    if (more < 0 || end - p <= more) return line;
    // The mask keeps the lead byte's value bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 following bytes.
    // For C3 A9 the code starts as 3, then becomes 3 << 6 | 0x29 = 0xE9.
    std::uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      if ((p[k] & 0xC0) != 0x80) return line;
      code = code << 6 | (p[k] & 0x3F);
    }
    // The least code that needs each length. C0 AF decodes to 0x2F, below 0x80, so it is refused
    // as an overlong form; surrogates and codes above 0x10FFFF are refused with it.
    static const std::uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    if (code < LEAST[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return line;
    if (c == '\n') ++line;
    p += more + 1;
  }
  return std::nullopt;
}

// The TOML reader descends once per nested array, inline table or key part; such a document would
// run it out of stack. Counts them, outside strings and comments, and gives the line where the
// limit is passed.
std::optional<std::int64_t> nestingTooDeep(const std::string& content) {
  std::int64_t line = 1;
  // Brackets stay open across lines, so depth carries over. Dots start again at each newline,
  // because a dotted key cannot run on to the next line.
  int depth = 0, dots = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '#') {
      while (i + 1 < content.size() && content[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      // An empty string "" is not taken for a triple quote, as its third character is another one;
      // the scan then ends at once on the closing quote.
      bool triple = content.compare(i, 3, std::string(3, c)) == 0;
      std::size_t end = i + (triple ? 3 : 1);
      for (; end < content.size(); ++end) {
        // A single-quoted or double-quoted string cannot span lines, so the scan stops at the
        // newline and leaves the syntax error to the TOML reader.
        if (content[end] == '\n') {
          ++line;
          if (!triple) break;
        }
        // Skips the escaped character, so that \" does not end the string. Only double-quoted
        // strings have escapes; in a '...' string a backslash is plain text.
        if (c == '"' && content[end] == '\\') {
          ++end;
          if (end < content.size() && content[end] == '\n') ++line;
        } else if (content[end] == c && (!triple || content.compare(end, 3, std::string(3, c)) == 0)) {
          break;
        }
      }
      // Leaves i on the last closing quote, from which the outer loop steps on: two further than
      // end for a triple quote.
      i = triple && end < content.size() ? end + 2 : end;
    } else if (c == '[' || c == '{') {
      // 64 open brackets pass and the 65th is refused. A header such as [[items]] opens two and
      // closes them again.
      if (++depth > NESTING_LIMIT) return line;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket must not take the depth below zero, which would let later nesting
      // go deeper than the limit.
      if (depth > 0) --depth;
    } else if (c == '.' && ++dots > NESTING_LIMIT) {
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace

// The caller's error list must come in empty, since any entry in it makes the result mistaken. On
// that result the manifest may be partly filled and is not to be used.
ManifestRead readManifest(const std::string& path, Manifest* manifest, std::vector<ManifestError>* errors) {
  std::FILE* file = openFile(path.c_str(), "rb");
  std::string content;
  bool readable = file != nullptr;
  if (file) {
    char chunk[1 << 14];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    readable = !std::ferror(file);
    std::fclose(file);
  }
  if (!readable) {
    errors->push_back({0, "Unable to read the manifest " + path + ": " + std::strerror(errno)});
    return ManifestRead::cannotOpen;
  }

  Reading r{pathFromUtf8(path).parent_path(), errors};
  std::optional<std::int64_t> badText = invalidUtf8(content);
  // The nesting scan runs only on valid UTF-8, and the parser only when both scans found nothing,
  // so a document refused here yields just that one mistake.
  std::optional<std::int64_t> tooDeep = badText ? std::nullopt : nestingTooDeep(content);
  if (badText) {
    mistake(r, *badText, "the manifest is not valid UTF-8 here");
  } else if (tooDeep) {
    mistake(r, *tooDeep,
            "arrays, inline tables or dotted keys nested more than " + std::to_string(NESTING_LIMIT) + " deep");
  } else {
    try {
      std::istringstream in(content);
      // The path only names the source in the parser's messages; the text parsed is the content
      // already checked above, not the file read again.
      toml::value root = toml::parse(in, path);
      readDocument(r, root.as_table(), manifest);
    } catch (const toml::syntax_error& error) {
      mistake(r, std::max<std::int64_t>(1, static_cast<std::int64_t>(error.location().line())),
              firstLineOf(error.what()));
    } catch (const toml::exception& error) {
      mistake(r, std::max<std::int64_t>(1, static_cast<std::int64_t>(error.location().line())),
              firstLineOf(error.what()));
    } catch (const std::exception& error) {
      // Anything else the reader throws (a value it cannot hold) is still the manifest's mistake.
      mistake(r, 1, firstLineOf(error.what()));
    }
  }
  // Keys are checked in a fixed order, not in the file's, so the mistakes are put in line order
  // here. The stable sort keeps those of one line in the order they were found.
  std::stable_sort(errors->begin(), errors->end(),
                   [](const ManifestError& a, const ManifestError& b) { return a.line < b.line; });
  return errors->empty() ? ManifestRead::read : ManifestRead::mistaken;
}

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string tomlString(const std::string& text) {
  std::string out = "\"";
  // Unsigned on purpose: with a signed char, the bytes of a UTF-8 sequence would be negative and
  // fall under the control character test. As it is, they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One text to a line, each followed by a comma, which TOML allows after the last element too. No
// texts give [].
std::string tomlList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t k = 0; k < texts.size(); ++k) out += (k ? ",\n  " : "\n  ") + tomlString(texts[k]);
  return out + (texts.empty() ? "]" : ",\n]");
}

// The quotes are part of the result, because hexId takes ids only as strings: 0x1F becomes
// "0x0000001F".
std::string idText(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%08X\"", static_cast<unsigned>(id));
  return text;
}

}  // namespace

// itemCount may not exceed the number of items, and dataNames is indexed by item, so a data item's
// name must stand at its own index even when link items come before it. The top keys are written
// first, since a key after [[items]] would belong to that item.
std::string manifestText(const PatchSource& source, std::size_t itemCount, const std::vector<std::string>& dataNames) {
  std::string out = "author = " + tomlString(source.author) + "\nrevision = " + std::to_string(source.revision) +
                    "\nchangelog = " + tomlList(source.changelog) + "\ncredits = " + tomlList(source.credits) +
                    "\nother_info = " + tomlString(source.otherInfo) + "\n";
  for (std::size_t k = 0; k < itemCount; ++k) {
    const PatchItemSource& item = source.items[k];
    out += "\n[[items]]\nfile = " + idText(item.fileId) + "\n";
    // An archive id of 0 must be left out, as readItem refuses it.
    if (item.archiveId != 0) out += "archive = " + idText(item.archiveId) + "\n";
    // A link item ends here: the reader refuses data, entry_size and flag beside a link.
    if (item.linkId != 0) {
      out += "link = " + idText(item.linkId) + "\n";
      continue;
    }
    out += "data = " + tomlString(dataNames[k]) + "\nentry_size = " + std::to_string(item.entrySize) +
           "\nflag = " + std::to_string(item.flag) + "\n";
  }
  return out;
}
