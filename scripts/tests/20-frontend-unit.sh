#!/usr/bin/env bash
# Type check and unit tests of the web client.
set -euo pipefail
source "$(dirname "$0")/../lib/node.sh" && tavro_use_node
cd "$(dirname "$0")/../../frontend"
npm run --silent typecheck
npx vitest run
