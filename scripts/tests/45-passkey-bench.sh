#!/usr/bin/env bash
# The key store's benchmark on 42-shell-passkey's build. Figures only (a Debug
# build on a shared machine): one unlock at today's Argon2id cost beside the
# former cost, and refusing a huge store header. Named *-bench, so it runs alone
# after the other suites: it measures time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/passkey-tests"

build_tree passkey-tests passkey_store_benchmark
"$(find "$build" -name passkey_store_benchmark -type f -perm -u+x | head -1)"
