#!/usr/bin/env bash
# The shell under failure, in the real executable under Xvfb against the
# stand-in server: killed web and network processes with the dashboard open,
# closing the window (the lock request leaves first; a silent server holds
# the process for about a second at most), a short stress run; then asset
# requests in flight at close in an AddressSanitizer build.
#
#   --stress   the stress run only (scripts/stress-shell runs it full size)
#
# Shares the passkey suite's build directory, and its port when still free,
# so a full run builds that shell once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
build="$root/build/passkey-tests"
asan="$root/build/failure-asan"
stress_only=0
[ "${1:-}" = "--stress" ] && stress_only=1
mkdir -p "$build"

port_is_free() {
  python3 -c 'import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.close()' "$1" 2>/dev/null
}
port=$(sed -n 's|^TAVRO_FINANCE_ORIGIN:STRING=http://localhost:\([0-9]*\)$|\1|p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$port" ] || ! port_is_free "$port"; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
fi

(cd "$root/devserver" && npm run --silent build)

echo "--- build (http://localhost:$port)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_TEST_CONTROL=ON \
  -DTAVRO_FINANCE_ORIGIN="http://localhost:$port" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 --target tavro-finance shell_failure_tests

shots="$build/failure-shots"
if ((stress_only)); then
  ulimit -c unlimited
  # The full size runs longer than the suite's bound for one test.
  exec ctest --test-dir "$build" -R '^shell_failure_Stress$' --timeout 7200 --output-on-failure --verbose
fi

echo "--- Xvfb: dead engine processes, closing, a short stress run"
TAVRO_PASSKEY_SHOTS="$shots" ctest --test-dir "$build" -L '^failure-xvfb$' -E InFlightClose --output-on-failure --verbose
echo "screenshots: $shots"

echo "--- AddressSanitizer: asset requests in flight at close"
mkdir -p "$asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_TEST_CONTROL=ON \
  -DTAVRO_SANITIZE=address -DTAVRO_FINANCE_ORIGIN="http://localhost:$port" >"$asan/configure.log" 2>&1 ||
  { cat "$asan/configure.log"; exit 1; }
cmake --build "$asan" -j2 --target tavro-finance shell_failure_tests
# The toolkits keep caches to the end of the process: leaks are not the
# question here, reads of freed or returned memory are.
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:abort_on_error=1 \
  ctest --test-dir "$asan" -R '^shell_failure_InFlightClose$' --output-on-failure
