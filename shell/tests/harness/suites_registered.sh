#!/bin/sh
# Fails when the gtest executable $1 holds a suite that is not among the
# suites named after it (each run as a ctest of its own), or names one it
# does not hold: a suite added or renamed without its test would run nothing.
set -eu
executable=$1
shift
held=$("$executable" --gtest_list_tests | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)\.\( .*\)\{0,1\}$/\1/p' | sort -u)
named=$(printf '%s\n' "$@" | sort -u)
[ -n "$held" ] || { echo "$executable lists no suites"; exit 1; }
missing=$(printf '%s\n' "$held" | grep -vxF "$named" || true)
stale=$(printf '%s\n' "$named" | grep -vxF "$held" || true)
[ -z "$missing" ] || echo "suites without a ctest of their own (add them where the tests are declared): $missing"
[ -z "$stale" ] || echo "ctests for suites that $executable does not hold: $stale"
[ -z "$missing" ] && [ -z "$stale" ]
