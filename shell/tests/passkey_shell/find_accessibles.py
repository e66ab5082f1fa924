#!/usr/bin/python3
"""Finds accessible objects by role and name, as a screen reader sees them.

Usage: find_accessibles.py SECONDS "ROLE|NAME" ...

Searches every application on the accessibility bus of the session bus in
DBUS_SESSION_BUS_ADDRESS (the web page lives in the engine's web process,
which is an application of its own there) until each query has been found
or SECONDS have passed. Prints one line per query, "found ROLE|NAME" or
"missing ROLE|NAME", and exits 0 only when all were found, 3 when some
are missing (then it also prints the roles and names it did see). Any other
status is the search's own failure (Python exits 1 on an uncaught error).
"""

import sys
import time

import pyatspi

# Not 1, which Python gives for an uncaught error (no accessibility bus).
MISSING = 3


def walk(node, depth=0):
    """Yields every descendant, skipping objects that vanish meanwhile."""
    if node is None or depth > 40:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def snapshot():
    found = set()
    desktop = pyatspi.Registry.getDesktop(0)
    for app in walk(desktop):
        try:
            found.add((app.getRoleName(), app.name or ""))
        except Exception:
            continue
    return found


def main():
    seconds = float(sys.argv[1])
    queries = [tuple(query.split("|", 1)) for query in sys.argv[2:]]
    deadline = time.monotonic() + seconds
    seen = set()
    while True:
        seen = snapshot()
        missing = [query for query in queries if query not in seen]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    for query in queries:
        print(("missing " if query in missing else "found ") + "|".join(query))
    if missing:
        print("seen:")
        for role, name in sorted(seen):
            print(f"  {role}|{name}")
        return MISSING
    return 0


if __name__ == "__main__":
    sys.exit(main())
