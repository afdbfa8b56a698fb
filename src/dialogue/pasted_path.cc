// Undoing the quoting of a pasted path (double and single quotes, backslash escapes, file:// URLs)
// and a typed path's shorthands ("~/", "%NAME%").
#include "dialogue/pasted_path.h"

#include <optional>

namespace {

std::optional<std::string> doubleQuoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  return std::string(text.substr(1, text.size() - 2));
}

// 'it'\''s here' reads as: it's here.
std::optional<std::string> singleQuoted(std::string_view text) {
  if (text.empty() || text.front() != '\'') return std::nullopt;
  std::string path;
  for (std::size_t at = 1;;) {
    std::size_t close = text.find('\'', at);
    if (close == std::string_view::npos) return std::nullopt;
    path.append(text.substr(at, close - at));
    at = close + 1;
    if (at == text.size()) return path;
    if (text.substr(at, 3) != "\\''") return std::nullopt;
    path += '\'';
    at += 3;
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string path;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && ++at == text.size()) return std::nullopt;
    path += text[at];
  }
  return path;
}

int hexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

std::optional<std::string> fileUrl(std::string_view text) {
  constexpr std::string_view scheme = "file://", localhost = "localhost";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  text.remove_prefix(scheme.size());
  if (text.substr(0, localhost.size()) == localhost) text.remove_prefix(localhost.size());
  if (text.empty() || text.front() != '/') return std::nullopt;  // another host's file
  std::string path;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      path += text[at];
      continue;
    }
    int high = at + 2 < text.size() ? hexDigit(text[at + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[at + 2]) : -1;
    // A zero byte would end the path early and name another file.
    if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high << 4 | low);
    at += 2;
  }
  return path;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "~/Games/v.iso" as a shell reads it; "~user/" and a lone "~" are left alone.
std::optional<std::string> fromHome(std::string_view text, const std::string& home) {
  if (home.empty() || text.substr(0, 2) != "~/") return std::nullopt;
  std::string_view folder = home;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder) + std::string(text.substr(1));
}

// Each "%NAME%" as what it stands for. A name that is not set stays as typed, and its closing
// sign may open the next reference: "D:\100%\%GAMES%".
std::optional<std::string> withVariables(std::string_view text, const TypedPathSystem& system) {
  if (!system.variable) return std::nullopt;
  std::string path, value;
  bool replaced = false;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = text.find('%', at);
    std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    path.append(text.substr(at, open - at));
    std::string name(text.substr(open + 1, close - open - 1));
    if (!name.empty() && system.variable(name, &value)) {
      path += value;
      replaced = true;
      at = close + 1;
    } else {
      path.append(text.substr(open, close - open));
      at = close;
    }
  }
  if (!replaced) return std::nullopt;
  return path + std::string(text.substr(at));
}

// The forms that list the paths a line stands for: each once, never the line itself or nothing.
struct Forms {
  std::string_view line;
  std::vector<std::string> paths;
  void add(const std::optional<std::string>& form) {
    if (!form || form->empty() || *form == line) return;
    for (const std::string& known : paths)
      if (known == *form) return;
    paths.push_back(*form);
  }
  // What undoes the quoting of `text`, then `text` itself when `itself` and it is not in quotes
  // (it then stands for what it quotes).
  void addUnquoted(std::string_view text, bool shellForms, bool itself) {
    std::optional<std::string> quoted = doubleQuoted(text);
    add(quoted);
    if (shellForms) {
      std::optional<std::string> single = singleQuoted(text);
      add(single);
      if (!quoted) quoted = single;
      add(unescaped(text));
      add(fileUrl(text));
    }
    if (itself && !quoted) add(std::string(text));
  }
};

}  // namespace

std::vector<std::string> pastedPathForms(std::string_view line, const TypedPathSystem& system) {
  std::string_view text = line;
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  std::size_t ended = text.size();
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  Forms forms{line, {}};
  // Without blanks at the end the text itself needs no try of its own on Windows, which drops them.
  forms.addUnquoted(text, system.shellForms, text.size() != ended);
  std::optional<std::string> written = fromHome(text, system.home);
  if (!written) written = withVariables(text, system);
  if (written) forms.addUnquoted(*written, system.shellForms, true);
  return forms.paths;
}
