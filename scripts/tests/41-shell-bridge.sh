#!/usr/bin/env bash
# Page bridge and desktop theme: unit tests of the call channel, the access
# list and the portal listener (plain, then under ASan and UBSan), a bounded
# fuzz run over what a page can send, and the real shell under Xvfb (marker,
# native calls, frames, other origins, a page calling while it goes back to
# the app, framing by other pages, new windows, history buttons, theme).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
fuzz_seconds=${TAVRO_FUZZ_SECONDS:-30}
source "$root/scripts/tests/lib/shared-builds.sh"

# The same build directories and settings as the other shell suites, so a
# full run builds the shell once.
echo "--- build"
build="$root/build/shell-test"
build_tree shell-test bridge_unit_tests theme_unit_tests bridge_shell_tests

echo "--- unit tests"
ctest --test-dir "$build" -L '^bridge-unit$' --no-tests=error -j "$cores" --output-on-failure

echo "--- the real shell under Xvfb"
ctest --test-dir "$build" -L '^bridge-xvfb$' --no-tests=error -j "$journey_jobs" --output-on-failure

echo "--- unit tests with ASan and UBSan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
asan="$root/build/shell-asan"
build_tree shell-asan bridge_unit_tests theme_unit_tests
ctest --test-dir "$asan" -L '^bridge-unit$' --no-tests=error -j "$cores" --output-on-failure

echo "--- fuzzing the call channel for ${fuzz_seconds} s"
fuzz="$root/build/layer-fuzz"
build_tree layer-fuzz bridge_channel_fuzz
corpus="$fuzz/bridge-corpus"
mkdir -p "$corpus"
# Leaks are checked once at the end rather than after every input: the script
# engine allocates lazily, so a check per input runs the leak checker almost
# every time and slows the run about fortyfold.
LSAN_OPTIONS="suppressions=$root/shell/tests/bridge/fuzz_leaks.supp" \
  "$fuzz/shell/tests/bridge/bridge_channel_fuzz" -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -detect_leaks=0 -print_final_stats=1 "$corpus" "$root/shell/tests/bridge/corpus"
