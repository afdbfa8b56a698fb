#!/usr/bin/env bash
# Times whole vt2patch runs on made-up cases against the least a crash-safe in-place write of the
# same changes must take, and prints one Markdown table. Not run by CI; takes a minute or two.
#
#   bench/whole_run.sh                          builds what it needs in $BUILD_DIR, then runs
#   VT2PATCH=path/to/vt2patch bench/whole_run.sh   times another vt2patch
#   REPEAT=5 CASES=many bench/whole_run.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=${SOURCE_DIR:-$(dirname "$here")}              # the project the programs are built from
BUILD_DIR=${BUILD_DIR:-${TMPDIR:-/tmp}/vt2_whole_run_build}  # a Release build of it, made when needed
VT2PATCH=${VT2PATCH:-}    # the patcher to time; empty: $BUILD_DIR/vt2patch
BENCH_BIN=${BENCH_BIN:-}  # folder of vt2_make_run_case, vt2_limit_write, vt2_run_driver, vt2_commit_cpu; empty: $BUILD_DIR/bench
CASES=${CASES:-"large many"}
REPEAT=${REPEAT:-3}            # runs of each program per case; the table shows the fastest
RUN_TIMEOUT=${RUN_TIMEOUT:-600}  # seconds one vt2patch run may take before the driver gives up
KEEP_WORK=${KEEP_WORK:-0}      # 1: leave the cases in the work folder

build() {
  cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVT2_BUILD_TESTS=OFF -DVT2_BUILD_TOOL=OFF >&2
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target vt2patch vt2_make_run_case vt2_limit_write vt2_run_driver \
    vt2_commit_cpu >&2
}

if [ -z "$VT2PATCH" ] || [ -z "$BENCH_BIN" ]; then build; fi
VT2PATCH=${VT2PATCH:-$BUILD_DIR/vt2patch}
BENCH_BIN=${BENCH_BIN:-$BUILD_DIR/bench}

work=$(mktemp -d "${TMPDIR:-/tmp}/vt2_whole_run.XXXXXX")
[ "$KEEP_WORK" = 1 ] || trap 'rm -rf "$work"' EXIT

value() { sed -n "s/^$1=//p"; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print ((a == "" || b + 0 < a + 0) ? b : a) }'; }
mib() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1048576 }'; }

make_case() { "$BENCH_BIN/vt2_make_run_case" "$1" "$2"; }

# One row: the case made afresh before every timed run, since both runs change the image.
run_case() {
  local name=$1 dir=$work/$1 changed limit='' patched='' peak=0 line note='' commit_cpu=''
  mkdir -p "$dir"
  for _ in $(seq "$REPEAT"); do
    changed=$(make_case "$name" "$dir" | value changed_bytes)
    limit=$(smaller "$limit" "$("$BENCH_BIN/vt2_limit_write" "$dir/image.iso" "$dir/changes.bin" | value seconds)")
    make_case "$name" "$dir" >/dev/null
    local run
    run=$("$BENCH_BIN/vt2_run_driver" "$VT2PATCH" "$dir/patch.vt2p" "$dir/image.iso" "$RUN_TIMEOUT")
    patched=$(smaller "$patched" "$(value seconds <<<"$run")")
    peak=$(awk -v a="$peak" -v b="$(value peak_mib <<<"$run")" 'BEGIN { print ((b + 0 > a + 0) ? b : a) }')
    line=$(value line <<<"$run")
    [ "$line" = "Game patched without errors ;)" ] || note="$note; said \"$line\""
    "$BENCH_BIN/vt2_make_run_case" verify "$dir" >/dev/null || note="$note; image lacks some new bytes"
    # The commit's own user CPU, from the same plan on a fresh case.
    make_case "$name" "$dir" >/dev/null
    commit_cpu="$commit_cpu $("$BENCH_BIN/vt2_commit_cpu" "$dir/patch.vt2p" "$dir/image.iso" | value user_ms)"
  done
  # The system splits a process's time between user and system by sampling: the median of the runs.
  commit_cpu=$(tr ' ' '\n' <<<"$commit_cpu" | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  local patch_bytes
  patch_bytes=$(stat -c %s "$dir/patch.vt2p")
  rm -f "$dir/image.iso"
  awk -v c="$name" -v ch="$(mib "$changed")" -v l="$limit" -v p="$patched" -v m="$peak" -v pm="$(mib "$patch_bytes")" \
    -v u="$commit_cpu" -v cb="$changed" \
    'BEGIN { printf "| %s | %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %s |\n", c, ch, l, p, p / l, u, u * 52428800 / cb, m, pm }'
  [ -z "$note" ] || echo "vt2patch on $name${note}" >&2
}

rows=$(for name in $CASES; do run_case "$name"; done)
echo
echo "Whole runs, warm page cache, fastest of $REPEAT; $(df --output=fstype "$work" | tail -1) under ${TMPDIR:-/tmp}. Limit: the"
echo "changed bytes journalled and written once, with fsyncs. vt2patch: typed image path to \"Game patched\"."
echo
echo "Commit user ms: the user time of the commit alone (vt2_commit_cpu), median of $REPEAT, and per 50 MiB changed."
echo
echo "| case | changed MiB | limit s | vt2patch s | ratio | commit user ms | per 50 MiB | peak MiB | patch MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
echo "$rows"
