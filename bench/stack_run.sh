#!/usr/bin/env bash
# Times a stack of two patches applied in one run (vt2tool apply FIRST SECOND IMAGE) beside one run of
# a patch as large as both and beside the two applied one after the other, on vt2_make_run_case's
# cases, whose items it also writes as two halves. Not run by CI; takes a minute or two.
#
#   bench/stack_run.sh                   builds what it needs in $BUILD_DIR, then runs
#   REPEAT=5 CASES=many bench/stack_run.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=${SOURCE_DIR:-$(dirname "$here")}
BUILD_DIR=${BUILD_DIR:-${TMPDIR:-/tmp}/vt2_stack_run_build}  # a Release build, made when needed
CASES=${CASES:-"large many"}
REPEAT=${REPEAT:-3}  # runs of each; the table shows the fastest

cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVT2_BUILD_TESTS=OFF >&2
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vt2tool vt2_make_run_case >&2
tool=$BUILD_DIR/tools/vt2tool
make_case=$BUILD_DIR/bench/vt2_make_run_case

work=$(mktemp -d "${TMPDIR:-/tmp}/vt2_stack_run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Seconds of one command, the case made afresh before it (every run changes the image).
timed() {
  local name=$1 dir=$2
  shift 2
  "$make_case" "$name" "$dir" >/dev/null
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print ((a == "" || b + 0 < a + 0) ? b : a) }'; }

echo "| case | one patch s | stack s | ratio | one after the other s |"
echo "|---|---:|---:|---:|---:|"
for name in $CASES; do
  dir=$work/$name
  mkdir -p "$dir"
  one='' stack='' apart=''
  for _ in $(seq "$REPEAT"); do
    one=$(smaller "$one" "$(timed "$name" "$dir" "$tool" apply -q "$dir/patch.vt2p" "$dir/image.iso")")
    stack=$(smaller "$stack" "$(timed "$name" "$dir" "$tool" apply -q "$dir/first.vt2p" "$dir/second.vt2p" "$dir/image.iso")")
    apart=$(smaller "$apart" "$(timed "$name" "$dir" sh -c "'$tool' apply -q '$dir/first.vt2p' '$dir/image.iso' && '$tool' apply -q '$dir/second.vt2p' '$dir/image.iso'")")
  done
  rm -f "$dir/image.iso"
  awk -v c="$name" -v o="$one" -v s="$stack" -v a="$apart" 'BEGIN { printf "| %s | %.3f | %.3f | %.2f | %.3f |\n", c, o, s, s / o, a }'
done
