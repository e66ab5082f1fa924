# Sourced by suites: a stock Debian 12 root, as a newcomer's machine starts
# before it has the project: debootstrap --variant=minbase with bookworm,
# bookworm-updates and bookworm-security, then git, ca-certificates and sudo.
# Made once and cached under /var/cache/tavro-finance, keyed by what goes
# into it. Needs root.

stock_root_packages=(git ca-certificates sudo)

# Prints the root's path, making it first if it is not cached yet.
stock_root() {
  local suite=bookworm mirror=http://deb.debian.org/debian security=http://deb.debian.org/debian-security
  local key dir
  key=$(echo "stock $suite $mirror $security ${stock_root_packages[*]}" | sha256sum | cut -c1-12)
  dir=/var/cache/tavro-finance/debian-stock-$key
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p /var/cache/tavro-finance
    rm -rf "$dir.partial"
    {
      debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" &&
        cat >"$dir.partial/etc/apt/sources.list" <<SOURCES &&
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
SOURCES
        cp /etc/resolv.conf "$dir.partial/etc/resolv.conf" &&
        chroot "$dir.partial" sh -euc '
          export DEBIAN_FRONTEND=noninteractive
          apt-get update -qq
          apt-get -y -qq dist-upgrade
          apt-get -y -qq install "$@"
          apt-get clean
        ' sh "${stock_root_packages[@]}"
    } >&2 || { rm -rf "$dir.partial"; return 1; }
    rm -rf "$dir"
    mv "$dir.partial" "$dir"
    touch "$dir/.complete"
  fi
  echo "$dir"
}
