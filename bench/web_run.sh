#!/usr/bin/env bash
# Times the page's apply in headless chromium on disc-sized images against the least a copying
# patcher can do in the same browser and origin, and prints one Markdown table. Not run by CI; takes
# a few minutes and, for the DVD case, about 10 GB of free disc under ${TMPDIR:-/tmp} while it runs.
#
#   bench/web_run.sh                       builds what it needs in $BUILD_DIR, then runs
#   SITE=build/web/site NATIVE_BIN=build/default/tools bench/web_run.sh   times a page already built
#   REPEAT=5 CASES=1.5gib bench/web_run.sh
#
# A page run: the site served on 127.0.0.1, the demo patch (many: the case's own) and the image
# picked, Check only timed on its own, then from the click on "Apply the patch" to the end of the download of the patched copy (without a save picker the page
# streams the copy into the origin-private file system and offers that file as a download). The
# baseline: a worker of the same origin reads the image once with File.slice, 8 MiB at a time (as the
# page writes it; BASE_CHUNK_MIB), writes it into one origin-private file with createWritable and
# offers it as a download the same way.
# Peak MiB: the most VmRSS that the browser's processes held together during the page's runs, sampled
# every SAMPLE_MS ms (shared pages count in every process that maps them, as the system shows them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=${SOURCE_DIR:-$(dirname "$here")}           # the project the page is built from
BUILD_DIR=${BUILD_DIR:-${TMPDIR:-/tmp}/vt2_web_run_build}  # its web and native builds, made when needed
SITE=${SITE:-}              # the page's folder (index.html, vt2patch.js, ...); empty: $BUILD_DIR/web/site
NATIVE_BIN=${NATIVE_BIN:-}  # folder of vt2tool and vt2_make_sample_image; empty: $BUILD_DIR/native/tools
RUN_CASE=${RUN_CASE:-}      # vt2_make_run_case; empty: beside NATIVE_BIN, in ../bench
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
CASES=${CASES:-"dvd 1.5gib many"}  # dvd: the sample image grown to a DVD's 4700372992 bytes; 1.5gib: to 1610612736;
                                  # many: vt2_make_run_case's 10,000 items on a 1400 MiB image
REPEAT=${REPEAT:-3}            # runs of the page and of the baseline per case; the table shows the fastest
RUN_TIMEOUT=${RUN_TIMEOUT:-900}  # seconds one run may take before it is given up
BASE_CHUNK_MIB=${BASE_CHUNK_MIB:-8}  # the baseline's slices and writes, in MiB
SAMPLE_MS=${SAMPLE_MS:-150}    # milliseconds between two samples of the browser's memory
VERIFY=${VERIFY:-1}            # 1: the page's first download of each case is compared with vt2tool's copy
KEEP_WORK=${KEEP_WORK:-0}      # 1: leave the cases, the profile and the last downloads in the work folder
export CHROMIUM RUN_TIMEOUT BASE_CHUNK_MIB SAMPLE_MS

if [ -z "$SITE" ]; then
  NODE_PATH=/usr/share/nodejs cmake -S "$SOURCE_DIR" --preset web -B "$BUILD_DIR/web" >&2
  NODE_PATH=/usr/share/nodejs cmake --build "$BUILD_DIR/web" -j "$(nproc)" >&2
  SITE=$BUILD_DIR/web/site
fi
if [ -z "$NATIVE_BIN" ]; then
  cmake -S "$SOURCE_DIR" -B "$BUILD_DIR/native" -DCMAKE_BUILD_TYPE=Release -DVT2_BUILD_TESTS=OFF >&2
  cmake --build "$BUILD_DIR/native" -j "$(nproc)" --target vt2tool vt2_make_sample_image vt2_make_run_case >&2
  NATIVE_BIN=$BUILD_DIR/native/tools
fi
[ -n "$RUN_CASE" ] || RUN_CASE=$NATIVE_BIN/../bench/vt2_make_run_case
for file in index.html vt2patch.js vt2patch-core.mjs vt2patch-core.wasm; do
  [ -f "$SITE/$file" ] || { echo "web_run: $SITE has no $file" >&2; exit 1; }
done
[ -d "$SOURCE_DIR/tests/web/node_modules/playwright-core" ] || (cd "$SOURCE_DIR/tests/web" && npm ci >&2)

work=$(mktemp -d "${TMPDIR:-/tmp}/vt2_web_run.XXXXXX")
profile=$work/profile
server=''
# The browser's processes that a run left behind (one that was given up), ended one by one: those of
# the chromium program whose command line names this profile.
end_browser() {
  local pid program
  program=$(readlink -f "$(dirname "$(readlink -f "$CHROMIUM")")")
  for pid in $(grep -lsF -- "$profile" /proc/[0-9]*/cmdline | cut -d/ -f3); do
    case $(readlink -f "/proc/$pid/exe" 2>/dev/null) in
      "$program"/* | /usr/lib/chromium/*) kill "$pid" 2>/dev/null || true ;;
    esac
  done
}
finish() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  end_browser
  if [ "$KEEP_WORK" = 1 ]; then echo "web_run: the work folder is kept: $work" >&2; else rm -rf "$work"; fi
}
trap finish EXIT

node "$SOURCE_DIR/tests/web/serve.mjs" "$SITE" 0 >"$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "web_run: the server did not start" >&2; exit 1; }
url="http://127.0.0.1:$(head -1 "$work/port")/"

# What went wrong, shown below the table as well as at once.
note() {
  echo "web_run: $*" >&2
  echo "$*" >>"$work/notes"
}
value() { sed -n "s/^$1=//p" | head -1; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print ((a == "" || (b != "" && b + 0 < a + 0)) ? b : a) }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print ((a == "" || (b != "" && b + 0 > a + 0)) ? b : a) }'; }

# One run of web_run.mjs; its key=value lines on standard output, its trouble noted on standard error.
run_once() {
  local what=$1 out
  shift
  mkdir -p "$work/downloads"
  out=$(timeout --kill-after=10 $((RUN_TIMEOUT + 120)) node "$here/web_run.mjs" "$@" || true)
  end_browser
  rm -rf "$work/downloads"
  if [ -z "$(value seconds <<<"$out")" ] || [ -n "$(value error <<<"$out")" ]; then
    note "$what failed: $(value error <<<"$out" | grep . || echo 'no answer (given up?)')"
    return 0
  fi
  echo "$out"
}

"$NATIVE_BIN/vt2_make_sample_image" "$work/sample.iso" >/dev/null

run_case() {
  local name=$1 bytes dir=$work/$1 image patch reference=() page='' base='' page_copy='' base_copy='' peak='' pss=''
  local idle='' check=''
  case $name in
    dvd) bytes=4700372992 ;;
    1.5gib) bytes=1610612736 ;;
    many) bytes=1468006400 ;;
    *) note "no case $name (dvd, 1.5gib, many)"; return 0 ;;
  esac
  # The private file and the download lie side by side until the download is removed.
  if [ "$(df --output=avail -B1 "$work" | tail -1)" -lt $((2 * bytes + (1 << 30))) ]; then
    note "$name left out: it needs $(((2 * bytes >> 30) + 1)) GiB free under ${TMPDIR:-/tmp}"
    return 0
  fi
  mkdir -p "$dir"
  if [ "$name" = many ]; then
    "$RUN_CASE" many "$dir" >/dev/null
    image=$dir/image.iso patch=$dir/patch.vt2p
  else
    image=$dir/game.iso patch=$dir/demo.vt2p
    cp --sparse=always "$work/sample.iso" "$image"
    truncate -s "$bytes" "$image"
    "$NATIVE_BIN/vt2tool" make "$SOURCE_DIR/examples/demo/manifest.toml" -o "$patch" --source "$image" >/dev/null
  fi
  if [ "$VERIFY" = 1 ]; then
    reference=("$dir/reference.iso")
    "$NATIVE_BIN/vt2tool" apply "$patch" "$image" --output "${reference[0]}" >/dev/null
  fi
  local out
  for _ in $(seq "$REPEAT"); do
    out=$(run_once "page on $name" page "$url" "$profile" "$work/downloads" "$image" "$patch" "${reference[@]}")
    if [ -n "$out" ]; then
      page=$(smaller "$page" "$(value seconds <<<"$out")")
      page_copy=$(smaller "$page_copy" "$(value copied_seconds <<<"$out")")
      peak=$(larger "$peak" "$(value peak_mib <<<"$out")")
      pss=$(larger "$pss" "$(value peak_pss_mib <<<"$out")")
      idle=$(larger "$idle" "$(value idle_mib <<<"$out")")
      check=$(smaller "$check" "$(value check_seconds <<<"$out")")
      [ "$(value same <<<"$out")" != 1 ] || echo "web_run: page on $name: the download equals vt2tool's copy" >&2
      reference=()  # compared once
    fi
    out=$(run_once "baseline on $name" baseline "$url" "$profile" "$work/downloads" "$image")
    if [ -n "$out" ]; then
      base=$(smaller "$base" "$(value seconds <<<"$out")")
      base_copy=$(smaller "$base_copy" "$(value copied_seconds <<<"$out")")
    fi
  done
  rm -rf "$dir"
  awk -v c="$name" -v b="$bytes" -v p="$page" -v l="$base" -v pc="$page_copy" -v lc="$base_copy" -v m="$peak" \
    -v s="$pss" -v i="$idle" -v k="$check" '
    function cell(v, f) { return v == "" ? "failed" : sprintf(f, v) }
    BEGIN {
      printf "| %s | %.2f GB (%.2f GiB) | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c, b / 1e9, b / 1073741824,
        cell(p, "%.1f"), cell(l, "%.1f"), (p == "" || l == "") ? "-" : sprintf("%.2f", p / l),
        cell(m, "%.0f"), cell(pc, "%.1f"), cell(lc, "%.1f"), cell(i, "%.0f"), cell(s, "%.0f"), cell(k, "%.2f")
    }'
}

rows=$(for name in $CASES; do run_case "$name"; done)
echo
echo "The page in headless $("$CHROMIUM" --version 2>/dev/null | awk 'NR == 1 { print $1, $2 }'), fastest of $REPEAT; $(df --output=fstype "$work" | tail -1)"
echo "under ${TMPDIR:-/tmp}, sparse images. Page: click on Apply to the download's end. Baseline: one copy through"
echo "File.slice and createWritable, $BASE_CHUNK_MIB MiB at a time, in a worker of the same origin, then the same"
echo "download. Copy s: to the download's start. Peak: the most VmRSS the browser's processes held together"
echo "during the page's runs; idle: theirs when Apply was clicked; Pss: the peak with shared pages split."
echo "Check s: Check only, from the click to its result (the image already planned once when picked)."
echo
echo "| case | image size | page s | baseline s | ratio | peak MiB | page copy s | baseline copy s | idle MiB | peak Pss MiB | check s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
[ -z "$rows" ] || echo "$rows"
[ ! -s "$work/notes" ] || { echo; sed 's/^/Note: /' "$work/notes"; }
