#!/usr/bin/env bash
# Checks vt2tool.txt as a release package holds it: UTF-8 plain text with no line over 80 columns
# (characters, a Windows line end not counted), no Markdown mark (a backtick, a link's "](", a "#"
# heading) and no name of a file that only the source tree has (README.md, a src/ or tools/ path,
# demo.sh, build/default). Prints each line at fault.
#
#   tests/packaging/check_packed_manual.sh <vt2tool.txt>
set -euo pipefail
manual="${1:?the manual to check}"
[ -f "$manual" ] || { echo "check_packed_manual: no file $manual" >&2; exit 1; }
iconv -f UTF-8 -t UTF-8 "$manual" >/dev/null 2>&1 || { echo "check_packed_manual: $manual is not UTF-8" >&2; exit 1; }
marks='^.{81}|`|\]\(|^ {0,3}#+( |$)'
files='README\.md|(^|[^A-Za-z0-9_.])(src|tools|cmake|tests)[/\\][A-Za-z]|demo\.sh|build[/\\]default'
set +e
faults="$(tr -d '\r' <"$manual" | LC_ALL=C.UTF-8 grep -nE "$marks|$files")"
status=$?
set -e
case $status in
  1) exit 0 ;;
  0) echo "check_packed_manual: $manual is not the plain text a package holds (over 80 columns, a Markdown" \
          "mark or a file of the source):" >&2
     echo "$faults" >&2
     exit 1 ;;
  *) echo "check_packed_manual: unable to read $manual" >&2; exit 1 ;;
esac
