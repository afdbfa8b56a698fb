#!/usr/bin/env bash
# The one-command demo: builds everything, makes a sample disc image and a patch from
# examples/demo, applies the patch with the real vt2patch dialogue, and shows what changed; then
# makes the same patch from two images with vt2tool diff.
set -euo pipefail
cd "$(dirname "$0")"

cmake --preset default
cmake --build --preset default

build=build/default
tool=$build/tools/vt2tool
work=$build/demo
image=$work/sample.iso
patch=$work/demo.vt2p
rm -rf "$work"
mkdir -p "$work"

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

step "A sample disc image (sparse, 1.4 GB on paper, a few KB on the disc)"
"$build/tools/vt2_make_sample_image" "$image"
"$tool" ls "$image"
"$tool" ls "$image" --archive 0x00002000

step "The patch, made from examples/demo/manifest.toml against the original image"
# --source: every item learns the file it expects to find and the one it leaves.
"$tool" make examples/demo/manifest.toml -o "$patch" --source "$image"
"$tool" info "$patch"

# Runs the patcher on `patch` with the image path typed for it, shows what it prints, and checks for
# `line`. With `terminal`, the patcher prints into a terminal of its own (util-linux's script), as a
# player's does, so that it shows how far it is writing; the path is still typed from here.
# The patcher never ends by itself: once its closing notice is shown, the demo ends it.
run_patcher() {
  local patch=$1 line=$2 terminal=${3:-} output=$work/vt2patch-output.txt
  : >"$output"
  if [ -n "$terminal" ]; then
    script -qfe -c "exec $(printf '%q ' "$build/vt2patch" "$patch")<<<$(printf '%q' "$image")" /dev/null \
      </dev/null >"$output" &
  else
    "$build/vt2patch" "$patch" <<<"$image" >"$output" &
  fi
  patcher=$!
  tail -n +1 -f --pid="$patcher" "$output" &
  local follower=$!
  for _ in $(seq 600); do
    grep -q 'will be completely ignored\.' "$output" && break
    kill -0 "$patcher" 2>/dev/null || break
    sleep 0.1
  done
  # In its terminal the patcher is script's child: script ends with it.
  if [ -n "$terminal" ]; then pkill -P "$patcher" 2>/dev/null || true; else kill "$patcher" 2>/dev/null || true; fi
  wait "$patcher" 2>/dev/null || true
  wait "$follower" 2>/dev/null || true
  echo
  if ! grep -q "$line" "$output"; then
    echo "demo: the patcher did not say \"$line\"" >&2
    exit 1
  fi
}
patcher=
trap '[ -z "$patcher" ] || kill "$patcher" 2>/dev/null || true' EXIT

step "vt2patch, as a user runs it (the image path is typed for you)"
run_patcher "$patch" 'Game patched without errors'

step "The tables after the patch"
"$tool" ls "$image"
"$tool" ls "$image" --archive 0x00002000

step "Chapter 1 as the image holds it now"
"$tool" extract "$image" 0x00002002 --archive 0x00002000 --trim -o "$work/chapter1.txt"
cmp examples/demo/chapter1.txt "$work/chapter1.txt" && echo "identical to examples/demo/chapter1.txt"

step "vt2patch once more: the image already holds the patch, and not a byte changes"
run_patcher "$patch" 'This patch is already applied to the ISO: nothing was changed'


step "A patch made from two images: the original and one a team rebuilt"
# A team's own disc tool would rebuild the image; here the demo's patch stands in for it, applied
# to a copy of a fresh sample image.
"$build/tools/vt2_make_sample_image" "$work/original.iso"
"$tool" apply "$patch" "$work/original.iso" --output "$work/rebuilt.iso"
# --manifest: the manifest and data files that make turns into the same patch, to keep and edit.
"$tool" diff "$work/original.iso" "$work/rebuilt.iso" -o "$work/rebuilt.vt2p" \
  --author "The Caldrith Translation Team" --revision 3 --changelog "Made from the rebuilt image" \
  --manifest "$work/rebuilt"
"$tool" info "$work/rebuilt.vt2p"
"$tool" make "$work/rebuilt/manifest.toml" -o "$work/remade.vt2p" --source "$work/original.iso"
cmp "$work/rebuilt.vt2p" "$work/remade.vt2p" && echo "make turns the manifest into the same patch, byte for byte"

step "The patch from the two images, applied to a fresh sample image, leaves every file as the demo did"
"$build/tools/vt2_make_sample_image" "$work/fresh.iso"
"$tool" apply "$work/rebuilt.vt2p" "$work/fresh.iso"
# Each file's id and digest (its size, sectors, flag, aux and bytes), wherever it lies.
files() { { "$tool" ls --digests "$1"; "$tool" ls --digests "$1" --archive 0x00002000; } | awk 'NF >= 9 { print $2, $9 }'; }
diff <(files "$work/fresh.iso") <(files "$image") && echo "every file of fresh.iso is as in the demo's sample.iso"

step "A larger patch: a 5 MiB file moves into the pool, and the patcher shows how far it writes"
# More than 4 MiB to write, in a terminal: "Writing NN%" counts up over "Patching 1/1".
large=$work/large
mkdir -p "$large"
yes 'Voice pack of the demo, line after line, to fill five MiB.' | head -c $((5 << 20)) >"$large/voices.bin" || true
cat >"$large/manifest.toml" <<'EOF'
author = "The Caldrith Translation Team"
revision = 1
changelog = ["A 5 MiB voice pack in place of file 00003000"]
other_info = "Made by demo.sh: more than 4 MiB to write, so the patcher shows how far it is."

[[items]]
file = "0x00003000"
data = "voices.bin"
EOF
"$tool" make "$large/manifest.toml" -o "$work/large.vt2p" --source "$image"
if command -v script >/dev/null 2>&1; then
  run_patcher "$work/large.vt2p" 'Writing 100%' terminal
else
  echo "(no util-linux script here to give the patcher a terminal: it patches without its progress line)"
  run_patcher "$work/large.vt2p" 'Game patched without errors'
fi
"$tool" ls "$image"
