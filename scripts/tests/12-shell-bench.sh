#!/usr/bin/env bash
# The serving benchmark of the native shell (resolveAsset over the embedded
# web client), on 10-shell's test build. Prints figures. Named *-bench, so it runs
# alone after the other suites: it measures time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/shell-test"

build_tree shell-test tavro_resolve_benchmark
"$build/shell/tests/tavro_resolve_benchmark" --benchmark_min_time=0.3
