// The forms in which terminals and file managers paste the path of a file dragged into them, undone,
// so that a typed image path that does not open as typed can be tried as the path it stands for.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// The paths that a typed `line` may stand for besides itself, in the order they are to be tried,
// each once. Blanks (spaces, tabs) at the end are dropped first: most terminals add one after what
// they paste. Then:
//  - one pair of double quotes around the path (a Windows console's drag);
// and where `shellForms` (the system's terminals paste what a shell would read):
//  - one pair of single quotes, with the shell's '\'' for a quote inside;
//  - backslash escapes ("\ ", "\'", "\\", "\(" ...); a line without any stands for itself;
//  - a file:// URL without a host (or "localhost") with its %XX escapes decoded.
// A form that the line does not fit gives nothing: quotes left open or words after them, a lone
// backslash at the end, a bad or a zero percent escape, a URL of another host.
std::vector<std::string> pastedPathForms(std::string_view line, bool shellForms);
