#!/usr/bin/env bash
# Checks the Linux release as a player gets it: what the tar.gz holds, that its programs need no
# library but glibc and no glibc symbol newer than 2.31, the version its readme names, and that the
# packed programs run the demo (tests/linux/run_demo.sh), on this machine and in the Debian 11 root
# that packaging/linux_release.sh built them in, whose glibc is 2.31; then the default build's
# end-to-end tests run against the packed vt2patch and vt2tool, built there with g++ 10.
#
#   tests/linux/check_package.sh        as root, after: cmake --workflow --preset default
#                                       and:   bash packaging/linux_release.sh
#
# Settings (environment):
#   VT2_LINUX_PACKAGE   the tar.gz to check (default build/linux-release/vt2patch-*-linux-x86_64.tar.gz)
#   VT2_LINUX_ROOT      the Debian 11 root to run the demo in (default build/bullseye)
#   VT2_E2E_HOST_BUILD  the build whose end-to-end tests run (default build/default)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
archive="${VT2_LINUX_PACKAGE:-$(ls "$root"/build/linux-release/vt2patch-*-linux-x86_64.tar.gz 2>/dev/null | head -n 1)}"
[ -f "$archive" ] || { echo "check_package: no Linux release (bash packaging/linux_release.sh)" >&2; exit 1; }
linux_root="${VT2_LINUX_ROOT:-$root/build/bullseye}"
host_build="${VT2_E2E_HOST_BUILD:-$root/build/default}"
[ -x "$host_build/tests/vt2_e2e_tests" ] ||
  { echo "check_package: no $host_build/tests/vt2_e2e_tests (cmake --workflow --preset default)" >&2; exit 1; }
# The oldest glibc the release is for: Debian 11's, Ubuntu 20.04's.
oldest=2.31
for tool in tar readelf objdump chroot ctest; do
  command -v "$tool" >/dev/null || { echo "check_package: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
finish() {
  rm -rf "$work"
  if [ -d "$linux_root/vt2/check" ]; then rm -rf --one-file-system "$linux_root/vt2/check"; fi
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

# vt2tool's manual is the one written for the package, with the README's reference, as plain text.
grep -qF './vt2tool make examples/demo/manifest.toml -o demo.vt2p' "$folder/vt2tool.txt" &&
  grep -qxF 'The manifest' "$folder/vt2tool.txt" && ! grep -qE 'build/default|\./demo\.sh|cmake --' "$folder/vt2tool.txt" ||
  fail "vt2tool.txt is not the manual written for the Linux release"
bash "$root/tests/packaging/check_packed_manual.sh" "$folder/vt2tool.txt" || fail "vt2tool.txt is not plain text"

# The programs: glibc alone, no newer than the readme says, and that is the oldest the release is for.
promised="$(grep -o 'glibc [0-9.]* or newer' "$folder/README.txt" | head -n 1 | cut -d' ' -f2)"
[ -n "$promised" ] || fail "the readme does not say which glibc the programs need"
[ "$promised" = "$oldest" ] || fail "the readme asks for glibc $promised, not $oldest"
for program in vt2patch vt2tool vt2_make_sample_image; do
  [ -x "$folder/$program" ] || fail "$program is not an executable file"
  needed="$(readelf -d "$folder/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
  # glibc's own libraries only (before glibc 2.34 the threads of vt2tool's diff are in libpthread).
  for library in $needed; do
    case "$library" in
      libc.so.6 | ld-linux-x86-64.so.2 | libpthread.so.0) ;;
      *) fail "$program needs more than glibc: $needed" ;;
    esac
  done
  case " $needed" in *" libc.so.6 "*) ;; *) fail "$program does not link glibc: $needed" ;; esac
  newest="$(objdump -T "$folder/$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)"
  [ "$(printf '%s\n%s\n' "$newest" "$promised" | sort -V | tail -n 1)" = "$promised" ] ||
    fail "$program needs glibc $newest, newer than the readme's $promised"
done
# The demo, here and in the Debian 11 root with the root's own glibc and nothing of this machine.
bash "$root/tests/linux/run_demo.sh" "$folder"
[ "$(id -u)" = 0 ] || fail "running the demo in the Debian 11 root needs root (chroot)"
[ -x "$linux_root/bin/bash" ] || fail "no Debian 11 root in $linux_root (bash packaging/linux_release.sh makes it)"
in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$linux_root" "$@" </dev/null; }
root_glibc="$(in_root getconf GNU_LIBC_VERSION)"
[ "$root_glibc" = "glibc $oldest" ] || fail "the root in $linux_root has $root_glibc, not glibc $oldest"
rm -rf --one-file-system "$linux_root/vt2/check"
mkdir -p "$linux_root/vt2/check"
cp -a "$folder" "$root/tests/linux/run_demo.sh" "$linux_root/vt2/check/"
in_root bash /vt2/check/run_demo.sh "/vt2/check/$top" || fail "the packed programs did not run the demo in $linux_root"
# The end-to-end tests, against the packed programs.
VT2_E2E_PROGRAM="$folder/vt2patch" ctest --test-dir "$host_build" -L e2e --no-tests=error -j 4 --timeout 300 --output-on-failure \
  </dev/null >"$work/e2e.txt" 2>&1 || { cat "$work/e2e.txt" >&2; fail "the packed vt2patch fails the end-to-end tests"; }
VT2_E2E_TOOL="$folder/vt2tool" ctest --test-dir "$host_build" --no-tests=error -L tool -R '^ToolRunE2E\.' -j 4 --timeout 300 \
  --output-on-failure </dev/null >"$work/e2e.txt" 2>&1 ||
  { cat "$work/e2e.txt" >&2; fail "the packed vt2tool fails its end-to-end tests"; }
echo "check_package: $(basename "$archive") holds the release, needs glibc $promised at most, patches the demo, also on glibc $oldest, and passes the end-to-end tests"
