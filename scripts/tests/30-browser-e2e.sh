#!/usr/bin/env bash
# Browser end-to-end tests: the built client in Debian's Chromium against the
# real stand-in server. Builds the server and one browser build of the client
# (into a private directory, so a build in the shared tree cannot change it
# mid-run), then runs every frontend/e2e/*.e2e.ts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$root/scripts/tests/lib/shared-builds.sh"

devserver_build

cd "$root/frontend"
node node_modules/vite/bin/vite.js build --outDir "$work/dist" --emptyOutDir --logLevel warn
# In a network namespace of its own (as root): the free ports the tests pick
# for their servers cannot be taken by another suite before they listen.
TAVRO_E2E_DIST="$work/dist" "$root/shell/tests/harness/own_network.sh" npx vitest run --config vitest.e2e.config.ts
