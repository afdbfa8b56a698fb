// The forms in which terminals and file managers paste the path of a file dragged into them, and the
// shorthands a typed path may use, undone, so that a typed image path that names no file as typed
// can be tried as the path it stands for.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// What the system adds to the forms; the dialogue takes it from the platform layer.
struct TypedPathSystem {
  bool shellForms = false;  // the system's terminals paste what a shell would read (POSIX)
  std::string home;         // what a leading "~/" stands for; empty: no such form
  // What "%NAME%" stands for, false for a name that is not set; null: no such form.
  bool (*variable)(const std::string& name, std::string* value) = nullptr;
};

// The paths that a typed `line` may stand for besides itself, in the order they are to be tried,
// each once. Blanks (spaces, tabs) at the end are dropped first (most terminals add one after what
// they paste), and so are blanks at the start (easy to type after the prompt's own). Then:
//  - one pair of double quotes around the path (a Windows console's drag);
// and where `shellForms` (the system's terminals paste what a shell would read):
//  - one pair of single quotes, with the shell's '\'' for a quote inside;
//  - backslash escapes ("\ ", "\'", "\\", "\(" ...); a line without any stands for itself;
//  - a file:// URL without a host (or "localhost") with its %XX escapes decoded.
// A form that the line does not fit gives nothing: quotes left open or words after them, a lone
// backslash at the end, a bad or a zero percent escape, a URL of another host. The line without its
// leading blanks is tried after those forms of it, unless it is in quotes.
// Then the system's shorthands, written out: a leading "~/" as the `home` folder (not in quotes, as
// a shell reads it), and each "%NAME%" as what `variable` gives for NAME (also in double quotes, as
// the Windows console reads it; a name that is not set stays as typed). The line so written out is
// tried after the forms above of it.
std::vector<std::string> pastedPathForms(std::string_view line, const TypedPathSystem& system);
