#!/usr/bin/env bash
# The passkey layer's unit tests with ASan and UBSan: the key store, the CBOR
# reader and the page request reader all take outside input.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
asan="$root/build/passkey-asan"
mkdir -p "$asan"

cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_SANITIZE=address,undefined \
  > "$asan/configure.log" 2>&1 || { cat "$asan/configure.log"; exit 1; }
cmake --build "$asan" -j2 --target passkey_core_tests passkey_request_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" -L '^passkey-unit$' --output-on-failure

