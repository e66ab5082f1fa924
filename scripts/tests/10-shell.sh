#!/usr/bin/env bash
# Native shell: the icons, a test build of tavro-finance (with the control
# channel the Xvfb harness drives), its unit tests and the real executable
# under Xvfb. The serving benchmark is 12-shell-bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/shell-test"

echo "--- icons"
(cd "$root/frontend" && npx vitest run --config scripts/vitest.config.ts)

echo "--- build"
build_tree shell-test tavro-finance tavro-drag-source tavro_shell_unit_tests tavro_shell_startup_tests tavro_shell_window_tests tavro_shell_xvfb_tests tavro_resolve_benchmark

echo "--- every build that can be packaged refuses the test control channel"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for type in Release RelWithDebInfo MinSizeRel ""; do
  rm -rf "$scratch/build"
  if cmake -S "$root" -B "$scratch/build" -DCMAKE_BUILD_TYPE="$type" -DTAVRO_TEST_CONTROL=ON >"$scratch/log" 2>&1; then
    echo "a build of type '$type' accepted TAVRO_TEST_CONTROL"
    exit 1
  fi
  grep -q "TAVRO_TEST_CONTROL is for test builds only" "$scratch/log" || { cat "$scratch/log"; exit 1; }
done
# The test build itself installs nothing.
if grep -q 'tavro-finance' "$build/shell/cmake_install.cmake" 2>/dev/null; then
  echo "the test build installs the executable"
  exit 1
fi

echo "--- unit and Xvfb tests"
ctest --test-dir "$build" -L '^shell-(unit|startup|window|xvfb)$' --no-tests=error -j "$journey_jobs" \
  --output-on-failure
