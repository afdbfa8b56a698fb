#!/usr/bin/env bash
# Runs the demo with the programs of an unpacked Linux release, as its players' readme has it: the
# tool's help (an exception thrown and caught through the static runtime), the sample image made in
# a folder with a blank and a quote in its name, the demo's patch made, and the patcher's dialogue
# with the image path typed as a terminal pastes a dragged file (in single quotes, a blank after
# it); the chapter must then lie in the pool and read back. Needs only bash and Debian's essential
# tools, so that tests/linux/check_package.sh runs it in a Debian 11 root as well.
#
#   tests/linux/run_demo.sh <the unpacked release's folder>
set -euo pipefail
folder="$(cd "$1" && pwd)"
work="$(mktemp -d)"
patcher=""
finish() {
  if [ -n "$patcher" ]; then kill "$patcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

"$folder/vt2tool" --help | grep -q 'check' || fail "the packed vt2tool does not show its help"

cd "$folder"
games="$work/My Games/Mira's"
mkdir -p "$games"
./vt2_make_sample_image "$games/sample.iso" >/dev/null
# The patch goes beside the image, never into the release's folder: the folder is run again (in the
# Debian 11 root, copied), and make refuses a patch that is there already.
./vt2tool make examples/demo/manifest.toml -o "$games/demo.vt2p" >/dev/null
output="$work/patcher.txt"
pasted="'${games//\'/\'\\\'\'}/sample.iso' "
./vt2patch "$games/demo.vt2p" <<<"$pasted" >"$output" 2>&1 &
patcher=$!
for _ in $(seq 300); do
  grep -q 'will be completely ignored\.' "$output" && break
  kill -0 "$patcher" 2>/dev/null || break
  sleep 0.1
done
kill "$patcher" 2>/dev/null || true
wait "$patcher" 2>/dev/null || true
patcher=""
grep -q 'Game patched without errors' "$output" || { cat "$output" >&2; fail "the packed vt2patch did not patch the demo"; }
./vt2tool ls "$games/sample.iso" --archive 0x00002000 | grep -qE '^ +1  00002002 .* yes +2 +1024 ' ||
  fail "the demo's chapter did not move into the pool"
./vt2tool extract "$games/sample.iso" 0x00002002 --archive 0x00002000 --trim -o "$work/chapter1.txt" >/dev/null
cmp -s "$work/chapter1.txt" examples/demo/chapter1.txt || fail "the demo's chapter does not read back"
