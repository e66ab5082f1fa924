#!/usr/bin/env bash
# Proves that the start-up benchmark still runs: its figure arithmetic, then two rounds of
# the real thing (floor, shell, MiniBrowser, Chromium under Xvfb, with and without a session
# bus). Prints the figures; fails only when the benchmark cannot run (the floor's source is
# missing, a program does not start, maps no window, never asks for /api/health, or
# outlives its close), never on the figures themselves.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
build="$root/build/bench-check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/setup"

echo "startup-bench: unit tests of the runner's figures"
"$root/devserver/node_modules/.bin/tsc" -p "$root/shell/tests/bench/startup/tsconfig.json" --outDir "$work/runner"
node --test "$work"/runner/*.test.mjs

# The first free port from the default on; the shell is built for it.
port=8797
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

echo "startup-bench: two rounds on port $port"
TAVRO_BENCH_ROUNDS=2 TAVRO_BENCH_PORT=$port TAVRO_BENCH_BUILD="$build" TAVRO_BENCH_JSON="$work/results.json" \
  bash "$root/scripts/bench-startup"

# Every program has every figure in both sets: a run that measured nothing would show here.
# The lock request is sent only by a page that was unlocked, so it may be missing.
node --input-type=module - "$work/results.json" <<'JS'
import fs from 'node:fs';
const results = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const missing = [];
if (results.sets?.length !== 2) missing.push('the two sets');
for (const set of results.sets ?? []) {
  for (const [metric, { figures }] of Object.entries(set.summary)) {
    if (metric === 'lockMs') continue;
    for (const program of ['floor', 'shell', 'minibrowser', 'chromium']) {
      const summary = figures[program];
      if (summary === null || summary === undefined || !(summary.median > 0) || summary.count !== results.rounds)
        missing.push(`${metric} of ${program} ${set.name}`);
    }
  }
  // The breakdown needs the start-up marks of both programs.
  for (const program of ['floor', 'shell']) {
    const unmarked = set.runs.filter((run) => run.program === program && !(run.marks?.main > 0 && run.marks?.load > 0));
    if (unmarked.length > 0) missing.push(`start-up marks of ${program} ${set.name}`);
  }
  const left = set.runs.filter((run) => run.program === 'shell' && run.leftBehind?.names.length > 0);
  console.log(`startup-bench: ${set.name}, the shell left processes after ${left.length} of ` +
    `${set.runs.filter((run) => run.program === 'shell').length} runs`);
}
if (missing.length > 0) {
  console.error(`startup-bench: figures missing: ${missing.join(', ')}`);
  process.exit(1);
}
console.log('startup-bench: every program has every figure in both sets');
JS
