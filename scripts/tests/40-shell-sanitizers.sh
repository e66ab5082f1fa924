#!/usr/bin/env bash
# Native shell under sanitizers: the unit tests built with ASan and UBSan,
# and the libFuzzer target over resolveAsset and the policy composition,
# run for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
fuzz_seconds=${TAVRO_FUZZ_SECONDS:-60}
source "$root/scripts/tests/lib/shared-builds.sh"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "--- unit tests with ASan and UBSan"
asan="$root/build/shell-asan"
build_tree shell-asan tavro_shell_unit_tests
ctest --test-dir "$asan" -L '^shell-unit$' --no-tests=error -j "$cores" --output-on-failure

echo "--- fuzzing resolveAsset for ${fuzz_seconds} s"
fuzz="$root/build/shell-fuzz"
build_tree shell-fuzz tavro_resolve_fuzz
corpus="$fuzz/corpus"
mkdir -p "$corpus"
"$fuzz/shell/tests/tavro_resolve_fuzz" -max_total_time="$fuzz_seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/shell/tests/fuzz/corpus"
