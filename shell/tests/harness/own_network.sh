#!/bin/sh
# Runs a test in a network namespace of its own with only loopback up, so
# that the stand-in server it starts on the port its build was made for
# never meets another test's, however many run at once. Needs root (CI runs
# as root); elsewhere the test runs on the machine's network, and the suites
# then run these tests one at a time (see scripts/tests/lib/shared-builds.sh).
#
# The X servers' socket directory is its own too: Xvfb picks its display by
# the sockets it can bind, which are per network namespace, and writes no
# lock file, so two tests would both take :0 and replace each other's
# /tmp/.X11-unix/X0, the socket a sandboxed web process is given.
if unshare --net --mount true 2>/dev/null; then
  mkdir -p /tmp/.X11-unix
  exec unshare --net --mount sh -c \
    'ip link set lo up && mount -t tmpfs -o mode=1777 own-x11 /tmp/.X11-unix && exec "$@"' own-network "$@"
fi
exec "$@"
