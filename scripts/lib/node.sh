# Sourced by every script that runs node, npm or npx. A Node on PATH that is
# new enough for the web client's and the stand-in server's packages is used
# as it is; otherwise the one scripts/setup installed into .tools/node goes
# first on PATH. Vite 7 and its tools need 20.19 or newer on the 20 line,
# 22.13 on the 22 line, or 24 and later (scripts/tests/62-stock-debian.sh
# checks every package's declared range against the Node that set-up brings).

tavro_node_home="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/.tools/node"
tavro_node_wanted="Node 20.19 or newer"

# Whether the node command $1 (default: the one on PATH) is new enough.
tavro_node_new_enough() {
  local version major minor
  version=$("${1:-node}" --version 2>/dev/null) || return 1
  [[ "$version" =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  case "$major" in
    20) ((minor >= 19)) ;;
    22) ((minor >= 13)) ;;
    *) ((major >= 24)) ;;
  esac
}

# Puts the project's Node first on PATH when the PATH's own is missing or
# too old; fails, saying what to do, when neither will do.
tavro_use_node() {
  tavro_node_new_enough && return 0
  if tavro_node_new_enough "$tavro_node_home/bin/node"; then
    export PATH="$tavro_node_home/bin:$PATH"
    # node-gyp builds native modules (better-sqlite3) against this Node's
    # own headers instead of downloading them.
    export npm_config_nodedir="$tavro_node_home/dist"
    return 0
  fi
  echo "$(basename "$0"): $tavro_node_wanted is needed and none is on PATH or in .tools/node: run scripts/setup" >&2
  return 1
}
