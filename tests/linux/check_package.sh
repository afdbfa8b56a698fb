#!/usr/bin/env bash
# Checks the Linux release as a player gets it: what the tar.gz holds, that its programs need no
# library but glibc and no glibc newer than its readme says, and that the packed programs run the
# demo: the sample image made, the demo's patch made, and the patcher's dialogue with the image
# path typed as a terminal pastes a dragged file (in single quotes, a blank after it).
#
#   tests/linux/check_package.sh        after: cmake --workflow --preset linux-release
#
# Settings (environment):
#   VT2_LINUX_PACKAGE   the tar.gz to check (default build/linux-release/vt2patch-*-linux-x86_64.tar.gz)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
archive="${VT2_LINUX_PACKAGE:-$(ls "$root"/build/linux-release/vt2patch-*-linux-x86_64.tar.gz 2>/dev/null | head -n 1)}"
[ -f "$archive" ] || { echo "check_package: no Linux release (cmake --workflow --preset linux-release)" >&2; exit 1; }
for tool in tar readelf objdump; do
  command -v "$tool" >/dev/null || { echo "check_package: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
patcher=""
finish() {
  if [ -n "$patcher" ]; then kill "$patcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

# What it holds: one folder, and in it exactly these.
top="$(basename "$archive" .tar.gz)"
expected="$(printf '%s\n' "$top/" "$top/README.txt" "$top/vt2patch" "$top/vt2tool" "$top/vt2tool.txt" \
  "$top/vt2_make_sample_image" "$top/examples/" "$top/examples/demo/" "$top/examples/demo/manifest.toml" \
  "$top/examples/demo/title.txt" "$top/examples/demo/chapter1.txt" | sort)"
listing="$(tar tzf "$archive" | sort)"
# Some tar writers list the top folder, others do not.
[ "$(grep -vxF "$top/" <<<"$listing")" = "$(grep -vxF "$top/" <<<"$expected")" ] ||
  fail "$archive holds other files than a release should:"$'\n'"$listing"
tar -C "$work" -xzf "$archive"
folder="$work/$top"

# vt2tool's manual is the one written for the package, with the README's reference.
grep -qF './vt2tool make examples/demo/manifest.toml -o demo.vt2p' "$folder/vt2tool.txt" &&
  grep -qF '### The manifest' "$folder/vt2tool.txt" && ! grep -qE 'build/default|\./demo\.sh|cmake --' "$folder/vt2tool.txt" ||
  fail "vt2tool.txt is not the manual written for the Linux release"

# The programs: glibc alone, no newer than the readme says.
promised="$(grep -o 'glibc [0-9.]* or newer' "$folder/README.txt" | head -n 1 | cut -d' ' -f2)"
[ -n "$promised" ] || fail "the readme does not say which glibc the programs need"
for program in vt2patch vt2tool vt2_make_sample_image; do
  [ -x "$folder/$program" ] || fail "$program is not an executable file"
  needed="$(readelf -d "$folder/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
  [ "$needed" = "ld-linux-x86-64.so.2 libc.so.6 " ] || [ "$needed" = "libc.so.6 " ] ||
    fail "$program needs more than glibc: $needed"
  newest="$(objdump -T "$folder/$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)"
  [ "$(printf '%s\n%s\n' "$newest" "$promised" | sort -V | tail -n 1)" = "$promised" ] ||
    fail "$program needs glibc $newest, newer than the readme's $promised"
done
# An exception thrown and caught through the static runtime: the tool's help.
"$folder/vt2tool" --help | grep -q 'check' || fail "the packed vt2tool does not show its help"

# The demo, as the players' readme has it, from a folder with a blank and a quote in its name.
cd "$folder"
games="$work/My Games/Mira's"
mkdir -p "$games"
./vt2_make_sample_image "$games/sample.iso" >/dev/null
./vt2tool make examples/demo/manifest.toml -o demo.vt2p >/dev/null
output="$work/patcher.txt"
pasted="'${games//\'/\'\\\'\'}/sample.iso' "
./vt2patch demo.vt2p <<<"$pasted" >"$output" 2>&1 &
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
echo "check_package: $(basename "$archive") holds the release, needs glibc $promised at most, and patches the demo"
