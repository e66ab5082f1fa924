#!/usr/bin/env bash
# Type check and unit tests of the web client.
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
npm run --silent typecheck
npx vitest run
