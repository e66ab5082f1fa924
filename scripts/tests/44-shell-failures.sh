#!/usr/bin/env bash
# The shell under failure, in the real executable under Xvfb against the
# stand-in server: killed web and network processes with the dashboard open,
# closing the window (the lock request leaves first; a silent server holds
# the process for about a second at most), a short stress run; then asset
# requests in flight at close in an AddressSanitizer build.
#
#   --stress   the stress run only (scripts/stress-shell runs it full size)
#
# Shares the passkey suite's build tree (scripts/tests/lib/shared-builds.sh),
# so a full run builds that shell once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/passkey-tests"
asan="$root/build/failure-asan"
stress_only=0
[ "${1:-}" = "--stress" ] && stress_only=1

devserver_build

echo "--- build"
build_tree passkey-tests tavro-finance shell_failure_tests

shots="$build/failure-shots"
if ((stress_only)); then
  ulimit -c unlimited
  # The full size runs longer than the suite's bound for one test.
  exec ctest --test-dir "$build" -R '^shell_failure_Stress$' --no-tests=error --timeout 7200 --output-on-failure --verbose
fi

echo "--- Xvfb: dead engine processes, closing, a short stress run"
TAVRO_PASSKEY_SHOTS="$shots" ctest --test-dir "$build" -L '^failure-xvfb$' -E InFlightClose --no-tests=error -j "$journey_jobs" \
  --output-on-failure --verbose
echo "screenshots: $shots"

echo "--- AddressSanitizer: asset requests in flight at close"
build_tree failure-asan tavro-finance shell_failure_tests
# The toolkits keep caches to the end of the process: leaks are not the
# question here, reads of freed or returned memory are.
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:abort_on_error=1 \
  ctest --test-dir "$asan" -R '^shell_failure_InFlightClose$' --no-tests=error --output-on-failure
