#!/usr/bin/env bash
# Stand-in finance server: build, type check (code and tests), then its tests:
# API tests in-process with a software passkey authenticator, book-keeping tests
# on real SQLite files, and the command line as a real process.
set -euo pipefail
source "$(dirname "$0")/../lib/node.sh" && tavro_use_node
cd "$(dirname "$0")/../../devserver"
npm run --silent build
npm run --silent typecheck
npx vitest run
