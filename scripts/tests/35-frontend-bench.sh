#!/usr/bin/env bash
# Benchmark of the web client's review list (first render against the keyed
# re-render after one transaction goes) and of its brotli download size.
# Prints figures; fails only when the benchmark cannot run.
set -euo pipefail
source "$(dirname "$0")/../lib/node.sh" && tavro_use_node
cd "$(dirname "$0")/../../frontend"
npx vite-node scripts/bench-review.ts
