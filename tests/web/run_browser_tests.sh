#!/usr/bin/env bash
# The page's tests in Debian's chromium: the built site (cmake --workflow --preset web) against the
# native build's vt2tool, sample image and run-case maker (cmake --workflow --preset default). playwright-core comes
# from the lock file (npm ci); no browser is downloaded.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

site=$root/build/web/site
for file in "$site/index.html" "$site/vt2patch.js" "$site/vt2patch-worker.js" "$site/vt2patch-core.mjs" "$site/vt2patch-core.wasm" \
  build/default/tools/vt2tool build/default/tools/vt2_make_sample_image build/default/bench/vt2_make_run_case; do
  [ -e "$file" ] || { echo "run_browser_tests: $file is missing; build the web and default presets first" >&2; exit 1; }
done
if [ ! -d tests/web/node_modules/playwright-core ]; then
  (cd tests/web && npm ci --no-audit --no-fund)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vt2_browser_tests.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VT2_SITE=$site VT2_WORK=$work VT2_TOOL=$root/build/default/tools/vt2tool \
  VT2_SAMPLE_MAKER=$root/build/default/tools/vt2_make_sample_image VT2_DEMO_MANIFEST=$root/examples/demo/manifest.toml \
  VT2_RUN_CASE=$root/build/default/bench/vt2_make_run_case
cd tests/web
node --test serve_test.mjs page_test.mjs </dev/null
