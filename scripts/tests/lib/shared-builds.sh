# Sourced by suites (after setting $root): the build trees suites share and
# how much runs at once.
#
#   build_tree shell-test tavro-finance tavro_shell_unit_tests
#
# builds those targets in build/shell-test with that tree's settings. There
# is one tree per configuration, so a full run builds each once: a second
# suite asking for the same tree waits for the first one's configure and
# build, then finds what it shares already built. At most two builds run at
# once, each with every core (the compilers of more do not fit in memory).
#
# $journey_jobs: tests in the real shell at once (ctest -j). Each runs in a
# network namespace of its own (shell/tests/harness/own_network.sh); without
# one (not root) they share the port their build was made for, so they run
# one at a time.

cores=$(nproc)
# They mostly wait for windows and dialogs, so a few more than the cores.
if unshare --net true 2>/dev/null; then
  own_network=1
  journey_jobs=$((cores < 6 ? 3 : cores / 2))
else
  own_network=0
  journey_jobs=1
fi

# The port of http://localhost:<port>, the origin the journey builds are made
# for. In a namespace of its own every test finds it free; on the machine's
# network it is the one already built for while still free, else a free one.
journey_port() {
  local cache="$root/build/passkey-tests/CMakeCache.txt" port
  port=$(sed -n 's|^TAVRO_FINANCE_ORIGIN:STRING=http://localhost:\([0-9]*\)$|\1|p' "$cache" 2>/dev/null || true)
  if ((own_network)); then
    echo "${port:-8790}"
    return
  fi
  if [ -z "$port" ] || ! python3 -c 'import socket, sys; s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  fi
  echo "$port"
}

# The settings of each tree: $1 the tree's name.
tree_settings() {
  case "$1" in
    shell-test) echo -DCMAKE_BUILD_TYPE=Testing -DTAVRO_TEST_CONTROL=ON -DTAVRO_BUILD_TESTS=ON ;;
    shell-asan) echo -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_SANITIZE=address,undefined ;;
    shell-fuzz) echo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_FUZZ=ON -DTAVRO_SANITIZE=address,undefined ;;
    layer-fuzz)
      echo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=ON -DTAVRO_BRIDGE_FUZZ=ON -DTAVRO_PASSKEY_FUZZ=ON \
        -DTAVRO_SANITIZE=address,undefined
      ;;
    passkey-tests)
      echo -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_TEST_CONTROL=ON \
        -DTAVRO_FINANCE_ORIGIN=http://localhost:"$2"
      ;;
    failure-asan)
      echo -DCMAKE_BUILD_TYPE=Debug -DTAVRO_BUILD_TESTS=ON -DTAVRO_TEST_CONTROL=ON -DTAVRO_SANITIZE=address \
        -DTAVRO_FINANCE_ORIGIN=http://localhost:"$2"
      ;;
    *) echo "no build tree named $1" >&2; return 1 ;;
  esac
}

# Takes one of the machine's two build slots, kept on $slot until closed.
build_slot() {
  local n
  while :; do
    for n in 1 2; do
      exec {slot}>"${TMPDIR:-/tmp}/tavro-build-slot-$n.lock"
      flock -n "$slot" && return 0
      exec {slot}>&-
    done
    sleep 1
  done
}

build_tree() {
  local tree=$1
  shift
  local dir="$root/build/$tree" lock slot port="" settings
  mkdir -p "$dir"
  exec {lock}>"$dir.lock"
  flock "$lock"
  case "$tree" in passkey-tests | failure-asan) port=$(journey_port) ;; esac
  settings=$(tree_settings "$tree" "$port") || return 1
  local env=()
  case "$tree" in *-fuzz) env=(CC=clang CXX=clang++) ;; esac
  # shellcheck disable=SC2086 # the settings are words without spaces
  if ! env "${env[@]}" cmake -S "$root" -B "$dir" $settings >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    exec {lock}>&-
    return 1
  fi
  build_slot
  local status=0
  cmake --build "$dir" -j "$cores" --target "$@" || status=$?
  exec {slot}>&- {lock}>&-
  return "$status"
}

# Builds the stand-in server's dist/ when its sources changed since the last
# build. Once per change, under a lock: suites run its dist/cli.js while
# others start, and a rebuild rewrites the files under a running test.
devserver_build() {
  local dir="$root/devserver" lock
  mkdir -p "$root/build"
  exec {lock}>"$root/build/devserver-dist.lock"
  flock "$lock"
  if [ ! -f "$dir/dist/.built" ] || [ ! -f "$dir/dist/cli.js" ] ||
    [ -n "$(find "$dir/src" "$dir/tsconfig.json" "$dir/package-lock.json" -newer "$dir/dist/.built" -print -quit)" ]; then
    (cd "$dir" && npm run --silent build) || { exec {lock}>&-; return 1; }
    touch "$dir/dist/.built"
  fi
  exec {lock}>&-
}
