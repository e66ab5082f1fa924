#!/usr/bin/env bash
# The passkey layer's unit tests with ASan and UBSan: the key store, the CBOR
# reader, the page request reader and the TPM layer (against a swtpm) all
# take outside input. Then bounded libFuzzer runs over the store reader and
# CBOR, and over what a security key answers (TAVRO_FUZZ_SECONDS and
# TAVRO_KEY_FUZZ_SECONDS set their length).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
fuzz_seconds=${TAVRO_FUZZ_SECONDS:-30}
key_fuzz_seconds=${TAVRO_KEY_FUZZ_SECONDS:-20}
export TAVRO_REQUIRE_SECRET_SERVICE=1
source "$root/scripts/tests/lib/shared-builds.sh"
# The shell suites' sanitizer build (the same settings).
asan="$root/build/shell-asan"

build_tree shell-asan passkey_core_tests passkey_request_tests passkey_keyring_tests passkey_tpm_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" -L '^passkey-unit$' --no-tests=error -j "$journey_jobs" --output-on-failure

echo "--- fuzzing the key store reader and CBOR for ${fuzz_seconds} s"
fuzz="$root/build/layer-fuzz"
build_tree layer-fuzz passkey_store_fuzz passkey_key_reply_fuzz
corpus="$fuzz/store-corpus"
mkdir -p "$corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$(find "$fuzz" -name passkey_store_fuzz -type f -perm -u+x | head -1)" -max_total_time="$fuzz_seconds" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/shell/tests/passkey/corpus"

# What a USB security key answers, read by the shell itself (libfido2 does the framing).
echo "--- fuzzing the reading of security key answers for ${key_fuzz_seconds} s"
key_corpus="$fuzz/key-reply-corpus"
mkdir -p "$key_corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$(find "$fuzz" -name passkey_key_reply_fuzz -type f -perm -u+x | head -1)" -max_total_time="$key_fuzz_seconds" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$key_corpus" "$root/shell/tests/passkey/key_reply_corpus"

