#!/usr/bin/env bash
# Times `vt2tool diff` on a DVD-sized pair of images against reading both images once, and beside
# the usual byte-wise delta encoder (xdelta3) on the same pair, and prints one Markdown table. Not run
# by CI; takes some ten minutes and about 15 GB of free disc (three images of 4.4 GiB whose every
# byte is written, and the patches).
#
#   bench/diff_run.sh                       builds what it needs in $BUILD_DIR, then runs
#   VT2TOOL=path/to/vt2tool bench/diff_run.sh  times another vt2tool
#   REPEAT=1 COLD=0 bench/diff_run.sh
set -euo pipefail
shopt -s inherit_errexit  # a failure inside \$(...) ends the run too

here=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=${SOURCE_DIR:-$(dirname "$here")}             # the project the programs are built from
BUILD_DIR=${BUILD_DIR:-${TMPDIR:-/tmp}/vt2_diff_run_build}  # a Release build of it, made when needed
VT2TOOL=${VT2TOOL:-}      # the tool that makes and applies the patch; empty: $BUILD_DIR/tools/vt2tool
BENCH_BIN=${BENCH_BIN:-}  # folder of vt2_make_run_case and vt2_time_run; empty: $BUILD_DIR/bench
DIFF_COMMAND=${DIFF_COMMAND:-}  # what makes the patch, given ORIGINAL MODIFIED -o PATCH; empty: $VT2TOOL diff
DIFF_ARGS=${DIFF_ARGS:---author diff_run --revision 1}  # more arguments to it, after those
XDELTA3=${XDELTA3-xdelta3}     # the byte-wise encoder (Debian: apt-get install xdelta3); empty: left out
REPEAT=${REPEAT:-3}             # timed runs of each command; the table shows the fastest
COLD=${COLD:-auto}              # auto: cold runs when the caches can be dropped; 0: none
RUN_TIMEOUT=${RUN_TIMEOUT:-900}  # seconds one command may take before it is ended
KEEP_WORK=${KEEP_WORK:-0}       # 1: leave the images and patches in the work folder
NEEDED_GIB=${NEEDED_GIB:-15}    # free disc the run needs in the work folder

build() {
  cmake -S "$SOURCE_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVT2_BUILD_TESTS=OFF >&2
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target vt2tool vt2_make_run_case vt2_time_run >&2
}

if [ -z "$VT2TOOL" ] || [ -z "$BENCH_BIN" ]; then build; fi
VT2TOOL=${VT2TOOL:-$BUILD_DIR/tools/vt2tool}
BENCH_BIN=${BENCH_BIN:-$BUILD_DIR/bench}
if [ -n "$DIFF_COMMAND" ]; then read -ra diff_command <<<"$DIFF_COMMAND"; else diff_command=("$VT2TOOL" diff); fi
read -ra diff_args <<<"$DIFF_ARGS"
if [ -n "$XDELTA3" ] && ! command -v "$XDELTA3" >/dev/null; then
  echo "diff_run.sh: no $XDELTA3 (apt-get install xdelta3, or XDELTA3= to leave it out)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vt2_diff_run.XXXXXX")
[ "$KEEP_WORK" = 1 ] || trap 'rm -rf "$work"' EXIT
free_gib=$(df --output=avail -B1G "$work" | tail -1 | tr -d ' ')
if [ "$free_gib" -lt "$NEEDED_GIB" ]; then
  echo "diff_run.sh: $free_gib GiB free under $work, the run needs $NEEDED_GIB" >&2
  exit 1
fi

can_drop() { [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; }
case $COLD in
  auto) if can_drop; then COLD=1; else COLD=0; fi ;;
  1) can_drop || { echo "diff_run.sh: COLD=1, but the caches cannot be dropped here" >&2; exit 1; } ;;
esac

original=$work/image.iso modified=$work/modified.iso
value() { sed -n "s/^$1=//p"; }
mib() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1048576 }'; }
say() { echo "diff_run.sh: $*" >&2; }

# The pair: the case's image and a copy that the case's own patch (kept as case.vt2p) has changed
# in place, so that both hold every byte on the disc (no holes) and MODIFIED holds exactly the
# case's changes.
make_pair() {
  say "making the pair in $work"
  "$BENCH_BIN/vt2_make_run_case" dvd "$work" >/dev/null
  cp --sparse=never "$original" "$modified"
  mv "$work/patch.vt2p" "$work/case.vt2p"
  "$VT2TOOL" apply "$work/case.vt2p" "$modified" >/dev/null
  "$BENCH_BIN/vt2_make_run_case" verify "$work" "$modified" >/dev/null
  rm -f "$work/changes.bin"
  sync
}

drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

# One timed run of a command: its key=value lines (seconds, peak_mib, ...); the command fails the run.
timed() {
  local out
  if ! out=$("$BENCH_BIN/vt2_time_run" "$RUN_TIMEOUT" "$@"); then
    say "failed: $*"
    exit 1
  fi
  echo "$out"
}

# REPEAT runs of a command after `before` (a function: what each run needs first); prints the fastest
# seconds and the highest peak memory of the runs, to be split with `read`.
best_of() {
  local before=$1 seconds='' peak=0 run
  shift
  for _ in $(seq "$REPEAT"); do
    "$before"
    run=$(timed "$@")
    seconds=$(awk -v a="$seconds" -v b="$(value seconds <<<"$run")" 'BEGIN { print ((a == "" || b + 0 < a + 0) ? b : a) }')
    peak=$(awk -v a="$peak" -v b="$(value peak_mib <<<"$run")" 'BEGIN { print ((b + 0 > a + 0) ? b : a) }')
  done
  echo "$seconds $peak"
}

nothing() { :; }
warm_up() { cat "$original" "$modified" >/dev/null; }
no_patch() { rm -f "$work/diff.vt2p"; }
cold_patch() { no_patch; drop_caches; }
# The diff's patch applied in place, then checked and put back with the run's undo file.
apply_diff_patch() {
  local run
  run=$(timed "$VT2TOOL" apply "$work/diff.vt2p" "$original" --keep-undo "$work/undo.bin")
  cmp -s "$original" "$modified" || { say "the diff's patch does not turn the original into the modified image"; exit 1; }
  "$VT2TOOL" undo "$work/undo.bin" "$original" --remove >/dev/null
  value seconds <<<"$run"
}
no_decoded() { rm -f "$work/decoded.iso"; }

make_pair
original_sum=$(md5sum <"$original")

say "reading both images, and the diff, warm"
warm_up
best=$(best_of nothing cat "$original" "$modified")
read -r read_warm _ <<<"$best"
best=$(best_of no_patch "${diff_command[@]}" "$original" "$modified" -o "$work/diff.vt2p" "${diff_args[@]}")
read -r diff_warm diff_peak <<<"$best"
patch_bytes=$(stat -c %s "$work/diff.vt2p")

say "applying the diff's patch"
apply_s=''
for _ in $(seq "$REPEAT"); do
  run_s=$(apply_diff_patch)
  apply_s=$(awk -v a="$apply_s" -v b="$run_s" 'BEGIN { print ((a == "" || b + 0 < a + 0) ? b : a) }')
done
[ "$(md5sum <"$original")" = "$original_sum" ] || { say "the undo did not give back the original"; exit 1; }

read_cold=n/a diff_cold=n/a cold_ratio=n/a
if [ "$COLD" = 1 ]; then
  say "reading both images, and the diff, cold"
  best=$(best_of drop_caches cat "$original" "$modified")
  read -r read_cold _ <<<"$best"
  best=$(best_of cold_patch "${diff_command[@]}" "$original" "$modified" -o "$work/diff.vt2p" "${diff_args[@]}")
  read -r diff_cold cold_peak <<<"$best"
  diff_peak=$(awk -v a="$diff_peak" -v b="$cold_peak" 'BEGIN { print ((b + 0 > a + 0) ? b : a) }')
  cold_ratio=$(awk -v d="$diff_cold" -v r="$read_cold" 'BEGIN { printf "%.2f", d / r }')
fi

xd_encode=n/a xd_mib=n/a xd_decode=n/a
if [ -n "$XDELTA3" ]; then
  say "xdelta3 on the same pair, warm"
  warm_up
  best=$(best_of nothing "$XDELTA3" -e -f -s "$original" "$modified" "$work/x.vcdiff")
  read -r xd_encode _ <<<"$best"
  xd_mib=$(mib "$(stat -c %s "$work/x.vcdiff")")
  best=$(best_of no_decoded "$XDELTA3" -d -f -s "$original" "$work/x.vcdiff" "$work/decoded.iso")
  read -r xd_decode _ <<<"$best"
  cmp -s "$work/decoded.iso" "$modified" || { say "xdelta3's decoded image is not the modified image"; exit 1; }
  rm -f "$work/decoded.iso"
fi

image_gib=$(awk -v n="$(stat -c %s "$original")" 'BEGIN { printf "%.2f", n / 1073741824 }')
limit_mib=$(awk -v p="$patch_bytes" 'BEGIN { printf "%.1f", p / 1048576 + 64 }')
if [ "$COLD" = 1 ]; then cold_note="cold: the system's caches dropped before every run"; else cold_note="cold: caches cannot be dropped here"; fi
echo
echo "Two images of $image_gib GiB, every byte on the disc: 600 files fill the file data, 500 of them"
echo "(about 60 MiB) changed, 50 moved into the pool. The fastest of $REPEAT; warm: both images in the page"
echo "cache; $cold_note. $(df --output=fstype "$work" | tail -1) under ${TMPDIR:-/tmp}, $(nproc) processors."
echo "read: cat of both images to /dev/null. peak: the diff's peak resident memory, against its patch + 64 MiB."
echo "apply: the diff's patch applied in place by vt2tool apply. xdelta3 with its default settings."
echo
echo "| read warm s | read cold s | diff warm s | ratio | diff cold s | ratio | peak MiB | patch + 64 MiB | patch MiB | apply s | xdelta3 encode s | xdelta3 MiB | xdelta3 decode s |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
awk -v rw="$read_warm" -v rc="$read_cold" -v dw="$diff_warm" -v dc="$diff_cold" -v cr="$cold_ratio" -v pk="$diff_peak" \
  -v lim="$limit_mib" -v pm="$(mib "$patch_bytes")" -v ap="$apply_s" -v xe="$xd_encode" -v xm="$xd_mib" -v xd="$xd_decode" \
  'function s(v) { return v == "n/a" ? v : sprintf("%.2f", v) }
   BEGIN { printf "| %s | %s | %s | %.2f | %s | %s | %.1f | %s | %s | %s | %s | %s | %s |\n",
           s(rw), s(rc), s(dw), dw / rw, s(dc), cr, pk, lim, pm, s(ap), s(xe), xm, s(xd) }'
