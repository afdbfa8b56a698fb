#!/usr/bin/env bash
# Builds the Linux release in a Debian 11 (bullseye) root with that system's own g++ 10 and glibc
# 2.31, so that its programs run on every glibc from 2.31 on (Debian 11, Ubuntu 20.04, SteamOS 3).
#
#   bash packaging/linux_release.sh   ->  build/linux-release/vt2patch-<version>-linux-x86_64.tar.gz
#   bash packaging/linux_release.sh -DVT2_SUPPORT_EMAIL=team@example.net -DVT2_WEB_ADDRESS=https://...
#                                     the release's own addresses (the arguments go to the configure step)
#
# Run as root (debootstrap and chroot); nothing is asked, so it runs without standard input. The
# root is made once in build/bullseye (debootstrap --variant=minbase with g++, cmake and make, about
# 600 MB and a minute or two) and reused while it holds those packages. Bullseye has no CLI11 nor
# toml11, so the tools' four header-only libraries (CLI11, toml11, nlohmann-json, xxhash) are
# copied in from this machine, the very headers the other builds use. Each run copies the sources
# in afresh, builds in the root's /vt2/build and packs there. No file system is mounted in the root.
#
# Settings (environment):
#   VT2_DEBIAN_MIRROR   where debootstrap gets bullseye (default http://deb.debian.org/debian)
#   VT2_JOBS            parallel build jobs (default: the machine's cores, at most 4)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
root="$source_dir/build/bullseye"
output="$source_dir/build/linux-release"
mirror="${VT2_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
packages="g++,cmake,make"
jobs="${VT2_JOBS:-$(nproc)}"
[ "$jobs" -le 4 ] || jobs=4
fail() { echo "linux_release: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "run it as root (debootstrap and chroot need it)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (Debian: apt-get install debootstrap)"

# Unmounts whatever is mounted below a folder (a debootstrap that was cut off leaves its /proc), so
# that removing the folder never reaches into another file system.
unmount_below() {
  local folder="$1" point
  for point in $(awk -v prefix="$folder/" 'index($2, prefix) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount "$point" || umount -l "$point"
  done
}

remove_tree() {
  unmount_below "$1"
  rm -rf --one-file-system "$1"
}

# The root, made unless it is there with the same packages. It is made beside its place and moved
# there whole, so that a cut-off debootstrap never leaves a root that looks ready.
make_root() {
  local stamp="$root/.vt2-root" made="$root.partial" started=$SECONDS
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "bullseye $packages" ]; then
    echo "linux_release: reusing the Debian 11 root $root"
    return
  fi
  echo "linux_release: making the Debian 11 root $root (debootstrap, minbase with $packages)"
  remove_tree "$made"
  remove_tree "$root"
  mkdir -p "$(dirname "$root")"
  trap 'unmount_below "$made"' EXIT
  debootstrap --variant=minbase --include="$packages" bullseye "$made" "$mirror" </dev/null >"$made.log" 2>&1 ||
    { tail -n 20 "$made.log" >&2; fail "debootstrap failed (the whole log: $made.log)"; }
  unmount_below "$made"
  trap - EXIT
  echo "bullseye $packages" >"$made/.vt2-root"
  mv "$made" "$root"
  rm -f "$made.log"
  echo "linux_release: the root took $((SECONDS - started)) s"
}

# The sources as they are in this folder, without the build trees, the repository or node's modules.
copy_sources() {
  remove_tree "$root/vt2/src"
  mkdir -p "$root/vt2/src"
  tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=node_modules -cf - . | tar -C "$root/vt2/src" -xf -
}

copy_headers() {
  local include=/usr/include name
  remove_tree "$root/vt2/include"
  mkdir -p "$root/vt2/include"
  for name in CLI toml.hpp toml nlohmann xxhash.h; do
    [ -e "$include/$name" ] ||
      fail "$include/$name is missing (Debian: libcli11-dev libtoml11-dev nlohmann-json3-dev libxxhash-dev)"
    cp -a "$include/$name" "$root/vt2/include/"
  done
}

# Runs a command in the root with a plain environment.
in_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 chroot "$root" "$@" </dev/null
}

make_root
copy_sources
copy_headers
started=$SECONDS
# The release's settings; the header folders are the copies made above.
in_root cmake -S /vt2/src -B /vt2/build -DCMAKE_BUILD_TYPE=Release -DVT2_WERROR=ON -DVT2_LINUX_PACKAGE=ON \
  -DVT2_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DVT2_XXHASH_INCLUDE_ROOT=/vt2/include \
  -DVT2_CLI11_INCLUDE_ROOT=/vt2/include -DVT2_TOML11_INCLUDE_ROOT=/vt2/include -DVT2_JSON_INCLUDE_ROOT=/vt2/include \
  "$@"
in_root cmake --build /vt2/build -j "$jobs"
rm -f "$root"/vt2/build/vt2patch-*-linux-x86_64.tar.gz
in_root sh -c 'cd /vt2/build && cpack -G TGZ'
mkdir -p "$output"
rm -f "$output"/vt2patch-*-linux-x86_64.tar.gz
cp "$root"/vt2/build/vt2patch-*-linux-x86_64.tar.gz "$output/"
echo "linux_release: built in $((SECONDS - started)) s: $(ls "$output"/vt2patch-*-linux-x86_64.tar.gz)"
