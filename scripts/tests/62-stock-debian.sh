#!/usr/bin/env bash
# The README's two commands on a stock Debian 12, as a newcomer meets them: in
# a minbase root with only git, ca-certificates and sudo (no Node, no
# compiler), an ordinary user with sudo runs scripts/setup and builds the demo
# (scripts/demo --build-only) in a copy of this tree. npm runs with
# engine-strict there, so a package that needs a newer Node than the one
# set-up brings fails here rather than on someone's desk.
#
# The bare root, the downloaded .deb files and npm's cache stay under
# /var/cache/tavro-finance between runs; each run starts from a fresh copy of
# the root and installs everything again. Runs as root (through sudo).
# Measured with warm caches on 15 cores: about 2.5 minutes (set-up 2 to
# 2.5, the demo's build 15 to 20 s); the first run on a machine adds about
# 40 s for the root and the download of some 530 MB of packages, and two
# cores make the shell's build several minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/tests/lib/debian-stock-root.sh"

fail() {
  echo "stock-debian: FAIL: $*" >&2
  exit 1
}
step() { echo "stock-debian: $*"; }
# debootstrap, chroot and mounts need root.
[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=NODE_EXTRA_CA_CERTS bash "$0" "$@"

# One such run on the machine at a time: runs share the cached root and its
# apt archive, whose lock apt does not wait for.
exec 7>"${TMPDIR:-/tmp}/tavro-finance-stock-debian.lock"
flock 7

work=$(mktemp -d -t tavro-stock-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=/var/cache/tavro-finance
mkdir -p "$cache/stock-apt-archives/partial" "$cache/stock-npm"

started=$SECONDS
step "a stock Debian 12 root (cached under $cache)"
base=$(stock_root) || fail "debootstrap"
r="$work/root"
cp -a "$base" "$r"
rm -f "$r/.complete"
cp /etc/resolv.conf "$r/etc/resolv.conf"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$(hostname)" >"$r/etc/hosts"
# Where this machine's network reaches the npm registry only through an
# authority of its own (NODE_EXTRA_CA_CERTS), the root's Node trusts it too.
extra_ca=""
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  cp "$NODE_EXTRA_CA_CERTS" "$r/etc/ssl/network-extra-ca.crt"
  extra_ca=/etc/ssl/network-extra-ca.crt
fi
for found in node npm gcc cmake; do
  [ -z "$(chroot "$r" sh -c "command -v $found" || true)" ] || fail "the stock root already has $found"
done
chroot "$r" useradd --create-home --shell /bin/bash newcomer
echo 'newcomer ALL=(ALL) NOPASSWD: ALL' >"$r/etc/sudoers.d/newcomer"
chmod 0440 "$r/etc/sudoers.d/newcomer"
# The tree as a clone of it has it: tracked files and new ones, nothing ignored.
clone="$r/home/newcomer/tavro-finance"
mkdir -p "$clone"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -xf - -C "$clone"
chroot "$r" chown -R newcomer:newcomer /home/newcomer
echo "  ready in $((SECONDS - started)) s"

# Mounts live in a namespace of their own and go with it.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
r=$1 cache=$2 extra_ca=$3
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mount --bind "$cache/stock-apt-archives" "$r/var/cache/apt/archives"
mkdir -p "$r/home/newcomer/.npm"
chown -R "$(stat -c %u:%g "$r/home/newcomer")" "$cache/stock-npm"
mount --bind "$cache/stock-npm" "$r/home/newcomer/.npm"
as_newcomer() {
  chroot --userspec=newcomer:newcomer "$r" env -i HOME=/home/newcomer USER=newcomer LOGNAME=newcomer \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 npm_config_engine_strict=true ${extra_ca:+NODE_EXTRA_CA_CERTS=$extra_ca} \
    bash -c 'cd ~/tavro-finance && "$@"' bash "$@"
}
start=$SECONDS
echo "stock-debian: bash scripts/setup, as the user newcomer"
as_newcomer bash scripts/setup >"$r/../setup.log" 2>&1 || { cat "$r/../setup.log"; exit 1; }
echo "  set-up took $((SECONDS - start)) s"
start=$SECONDS
echo "stock-debian: bash scripts/demo --build-only"
as_newcomer bash scripts/demo --build-only >"$r/../demo.log" 2>&1 || { cat "$r/../demo.log"; exit 1; }
echo "  the demo's build took $((SECONDS - start)) s"
as_newcomer build/demo/shell/tavro-finance --version >"$r/../version.out" 2>&1 || { cat "$r/../version.out"; exit 1; }
as_newcomer sh -c 'node --version; .tools/node/bin/node --version; .tools/node/bin/npm --version' >"$r/../node.out" 2>&1 || true
# What the scripts run: the project's Node, and the stand-in server's native
# SQLite module built for it.
as_newcomer bash -c 'source scripts/lib/node.sh && tavro_use_node && command -v node && cd devserver &&
  node -e "console.log(new (require(\"better-sqlite3\"))(\":memory:\").prepare(\"select 41 + 1 as n\").get().n)"' \
  >"$r/../scripts-node.out" 2>&1 || true
# What was installed stays the newcomer's own.
find "$r/home/newcomer/tavro-finance" ! -user "$(stat -c %u "$r/home/newcomer")" -print -quit >"$r/../not-own"
INSIDE
unshare --mount --propagation private bash "$work/inside.sh" "$r" "$cache" "$extra_ca" || fail "set-up or demo build in the stock root"

step "what set-up said and did"
sed 's/^/  /' "$work/setup.log" | grep '^  setup: ' || true
grep -q '^setup: installing .*\bnodejs npm$' "$work/setup.log" || fail "set-up did not install Debian's nodejs and npm"
grep -Eq '^setup: (no Node|v18\.[0-9.]+) on PATH, and the web client needs Node 20\.19 or newer: installed Node v20\.[0-9.]+ from the npm registry into \.tools/node, which every script uses$' \
  "$work/setup.log" || fail "set-up did not say in one line which Node it installed"
sed 's/^/  /' "$work/node.out"
mapfile -t versions <"$work/node.out"
[[ "${versions[0]}" == v18.* ]] || fail "the root's own Node is not Debian's 18: ${versions[0]}"
[[ "${versions[1]}" == v20.* ]] || fail "the project's Node is not 20: ${versions[1]}"
[[ "${versions[2]}" == 10.* ]] || fail "the project's npm is not its own npm 10: ${versions[2]}"
expect_lines=$(printf '%s\n' /home/newcomer/tavro-finance/.tools/node/bin/node 42)
[ "$(cat "$work/scripts-node.out")" = "$expect_lines" ] ||
  fail "the scripts do not run the project's Node with the server's SQLite module: $(cat "$work/scripts-node.out")"
[ ! -s "$work/not-own" ] || fail "set-up left files in the clone that are not the newcomer's: $(cat "$work/not-own")"
grep '^demo: ' "$work/demo.log" | sed 's/^/  /'
sed 's/^/  --version: /' "$work/version.out"
[ "$(cat "$work/version.out")" = "tavro-finance 0.1.0
finance server: http://localhost:8787" ] || fail "the demo's build does not give its version and origin in --version"
step "all checks passed in $((SECONDS - started)) s"
