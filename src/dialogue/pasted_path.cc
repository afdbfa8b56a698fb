// Undoing the quoting of a pasted path: double and single quotes, backslash escapes, file:// URLs.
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
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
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

}  // namespace

std::vector<std::string> pastedPathForms(std::string_view line, bool shellForms) {
  std::string_view text = line;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::vector<std::string> forms;
  auto add = [&](const std::optional<std::string>& form) {
    if (!form || form->empty() || *form == line) return;
    for (const std::string& known : forms)
      if (known == *form) return;
    forms.push_back(*form);
  };
  add(doubleQuoted(text));
  if (shellForms) {
    add(singleQuoted(text));
    add(unescaped(text));
    add(fileUrl(text));
  }
  return forms;
}
