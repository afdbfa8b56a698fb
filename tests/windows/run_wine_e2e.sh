#!/usr/bin/env bash
# Runs the end-to-end tests of the Linux build against the Windows program under Wine: the same
# tests, with paths typed as Z:\..., lines typed with "\r\n" and the console's "\r\n" read back.
#
#   tests/windows/run_wine_e2e.sh            after: cmake --workflow --preset default
#                                            and:   cmake --workflow --preset windows
#
# Settings (environment):
#   VT2_E2E_HOST_BUILD  the Linux build whose e2e tests run      (default build/default)
#   VT2_WINDOWS_EXE     the Windows program under test           (default build/windows/vt2patch.exe)
#   VT2_WINDOWS_TOOL    the Windows vt2tool under test           (default build/windows/tools/vt2tool.exe)
#   VT2_WINDOWS_MAKER   the Windows sample-image maker           (default build/windows/tools/vt2_make_sample_image.exe)
#   VT2_WINEPREFIX      the private Wine prefix, made when absent (default build/windows/wine-prefix)
#   VT2_WINE_JOBS       tests run at once                         (default 8)
#   VT2_WINE_E2E_EXCLUDE  a ctest -E pattern of tests left out    (default: none)
#
# Nothing here reads standard input or needs a display; every Wine process of the prefix is ended
# before the script ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
host_build="${VT2_E2E_HOST_BUILD:-$root/build/default}"
exe="${VT2_WINDOWS_EXE:-$root/build/windows/vt2patch.exe}"
tool_exe="${VT2_WINDOWS_TOOL:-$root/build/windows/tools/vt2tool.exe}"
maker_exe="${VT2_WINDOWS_MAKER:-$root/build/windows/tools/vt2_make_sample_image.exe}"
jobs="${VT2_WINE_JOBS:-8}"
exclude="${VT2_WINE_E2E_EXCLUDE-}"

for tool in wine wineboot wineserver ctest; do
  command -v "$tool" >/dev/null || { echo "run_wine_e2e: $tool is missing (apt-get install wine wine64)" >&2; exit 1; }
done
[ -f "$exe" ] || { echo "run_wine_e2e: no $exe (cmake --workflow --preset windows)" >&2; exit 1; }
[ -x "$host_build/tests/vt2_e2e_tests" ] || {
  echo "run_wine_e2e: no $host_build/tests/vt2_e2e_tests (cmake --workflow --preset default)" >&2
  exit 1
}

export WINEPREFIX="${VT2_WINEPREFIX:-$root/build/windows/wine-prefix}"
export WINEARCH=win64 WINEDEBUG=-all
# Wine takes Unix file names and the command line in the locale's character set: UTF-8, so that
# the tests' Cyrillic and Japanese paths reach the program as the characters they are.
export LC_ALL=C.UTF-8
# No Mono or Gecko installer prompts, no windows: the prefix is made and used headless.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
  wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
}
trap stop_wine EXIT

mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run_wine_e2e: making the Wine prefix $WINEPREFIX"
  if ! timeout 600 wineboot --init </dev/null >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log" >&2
    echo "run_wine_e2e: wineboot failed or hung" >&2
    exit 1
  fi
  timeout 120 wineserver -w
fi

# One wineserver for the whole run, kept until the end, so the tests do not start and stop it in
# turn and none of them owns it. A first program brings a prefix that an upgraded Wine wants to
# update up to date before any test starts. A wineserver that is left running for the prefix (an
# earlier run cut off) refuses to start a second one, and serves the run instead.
wineserver -p 2>/dev/null || true
timeout 300 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# The Windows processes of this prefix that run a program under test.
programs_left() {
  local pid
  for pid in $(pgrep -f 'vt2patch\.exe|vt2tool\.exe|vt2_make_sample_image\.exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}

export VT2_E2E_PROGRAM="$exe" VT2_E2E_LAUNCHER=wine VT2_E2E_WINDOWS=1
start=$SECONDS
status=0
ctest --test-dir "$host_build" -L e2e ${exclude:+-E "$exclude"} -j "$jobs" --timeout 300 --output-on-failure \
  </dev/null || status=$?
echo "run_wine_e2e: the e2e tests under Wine took $((SECONDS - start)) s"

# vt2tool's commands end to end against vt2tool.exe, also on paths in Cyrillic and Japanese.
if [ -f "$tool_exe" ]; then
  start=$SECONDS
  VT2_E2E_TOOL="$tool_exe" ctest --test-dir "$host_build" -L tool -R '^ToolRunE2E\.' -j "$jobs" --timeout 300 \
    --output-on-failure </dev/null || status=$?
  echo "run_wine_e2e: vt2tool's tests under Wine took $((SECONDS - start)) s"
else
  echo "run_wine_e2e: no $tool_exe: vt2tool's tests were not run under Wine" >&2
  status=1
fi

# The Windows sample-image maker, on a Japanese name, read back by vt2tool.exe; a second run
# refuses the name it made.
if [ -f "$maker_exe" ] && [ -f "$tool_exe" ]; then
  demo=$(mktemp -d)
  sample="$demo/$(printf '\xe3\x82\xb5\xe3\x83\xb3\xe3\x83\x97\xe3\x83\xab').iso"  # サンプル.iso
  windows_sample="Z:$(tr / '\\' <<<"$sample")"
  if ! wine "$maker_exe" "$windows_sample" </dev/null >/dev/null ||
    ! wine "$tool_exe" ls "$windows_sample" </dev/null | grep -q 'pool: 4096 sectors left' ||
    wine "$maker_exe" "$windows_sample" </dev/null >/dev/null 2>&1; then
    echo "run_wine_e2e: the sample-image maker did not make a new image that vt2tool.exe lists" >&2
    status=1
  fi
  rm -rf "$demo"
else
  echo "run_wine_e2e: no $maker_exe: the sample-image maker was not tried under Wine" >&2
  status=1
fi

# What a terminal shows of both programs' texts (Wine makes a pseudo-terminal their console): the
# patch's texts and typed paths in Japanese, Cyrillic and accented Latin, compared with what the
# same runs print into a pipe.
if [ -f "$tool_exe" ] && [ -f "$maker_exe" ] && command -v python3 >/dev/null; then
  timeout 900 python3 "$root/tests/windows/console_text_test.py" "$exe" "$tool_exe" "$maker_exe" </dev/null ||
    status=1
else
  echo "run_wine_e2e: no vt2tool.exe, sample-image maker or python3: the console's text was not tried" >&2
  status=1
fi

# Every run ends the program it started; one still running here would idle until killed.
left="$(programs_left)"
if [ -n "$left" ]; then
  echo "run_wine_e2e: runs of the program were left running:" >&2
  ps -o pid,stat,etime,time,args -p "$(echo $left | tr ' ' ',')" >&2 || true
  status=1
fi
exit "$status"
