#!/usr/bin/env bash
# Passkeys inside the desktop shell: unit tests of the authenticator, key
# store and request reading; the interoperability test against the stand-in
# server's WebAuthn checks (@simplewebauthn/server); the tests' software security key and
# python3-fido2 driving it against the same checks; and the real shell under
# Xvfb against the stand-in server (enrolment, restart, unlock, locks, wrong
# PIN, cancel, the error table through the web client's own ceremony code,
# frames and other origins); the store with GNOME Keyring on a private session
# bus and without it (the benchmark of one unlock is 45-passkey-bench). USB
# security keys in the shell: the libfido2 layer and journeys in the real shell
# against the software keys on sockets. Passkeys in the computer's TPM: the
# chip's layer, the store in it and what travels on its socket, the
# interoperability test and journeys in the real shell, each against a swtpm
# of its own on a UNIX socket. The shell is built for
# http://localhost:<free port>, the origin the stand-in server then listens on.
set -euo pipefail
# The Secret Service tests must run here, not be skipped.
export TAVRO_REQUIRE_SECRET_SERVICE=1
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/passkey-tests"

devserver_build

build_tree passkey-tests passkey_core_tests passkey_request_tests passkey_keyring_tests passkey_security_key_tests passkey_tpm_tests passkey_store_benchmark \
  passkey_interop_tool passkey_shell_tests

ctest --test-dir "$build" -L '^passkey-unit$' --no-tests=error -j "$journey_jobs" --output-on-failure

# The interoperability test uses the stand-in server's own checks (built above).
interop="$root/shell/tests/passkey/interop"
(cd "$interop" && PASSKEY_INTEROP_TOOL="$(find "$build" -name passkey_interop_tool -type f -perm -u+x | head -1)" node --test)

# The tests' software security key: its transport, commands and PIN rules, a
# few hundred mutated requests (SOFTKEY_FUZZ_COUNT=50000 for a long run), and
# python3-fido2 driving it through registration and sign-in with a PIN, checked
# by the same server code.
fido="$root/shell/tests/fido"
(cd "$fido" && /usr/bin/python3 -m unittest discover -p 'test_*.py')
(cd "$fido/interop" && node --test)

TAVRO_PASSKEY_SHOTS="$build/passkey-shots" ctest --test-dir "$build" -L '^passkey-xvfb$' --no-tests=error -j "$journey_jobs" \
  --output-on-failure
echo "screenshots: $build/passkey-shots"
