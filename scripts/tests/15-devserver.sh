#!/usr/bin/env bash
# Stand-in finance server: build, type check (code and tests), then its tests:
# API tests in-process with a software passkey authenticator, book-keeping tests
# on real SQLite files, and the command line as a real process.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
source "$root/scripts/tests/lib/shared-builds.sh"
devserver_build
cd "$root/devserver"
npm run --silent typecheck
npx vitest run
