#!/bin/sh
# Runs a test in a network namespace of its own with only loopback up, so
# that the stand-in server it starts on the port its build was made for
# never meets another test's, however many run at once. Needs root (CI runs
# as root); elsewhere the test runs on the machine's network, and the suites
# then run these tests one at a time (see scripts/tests/lib/jobs.sh).
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-network "$@"
fi
exec "$@"
