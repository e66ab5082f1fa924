# Sourced by suites: a minimal Debian root (debootstrap --variant=minbase)
# with only what the AppImage leaves to the host desktop (the graphics
# stack, X client libraries, fonts, FUSE, bubblewrap), and no GTK or WebKitGTK. Made
# once and cached under /var/cache/tavro-finance, keyed by its package list.
# Needs root.

desktop_root_packages=(
  fuse3
  libgl1 libegl1 libgles2 libgbm1 libdrm2 libgl1-mesa-dri libegl-mesa0 libglx-mesa0
  libwayland-client0 libwayland-cursor0 libwayland-egl1 libwayland-server0
  libx11-6 libx11-xcb1 libxcb1 libxcb-render0 libxcb-shm0
  fontconfig fonts-dejavu-core libfreetype6 libexpat1
  zlib1g libasound2 libudev1 libstdc++6 libgcc-s1
  ca-certificates
  # What the AppImage leaves to the host for the engine's sandbox; runs that
  # stand for a host without it hide them.
  bubblewrap xdg-dbus-proxy
)

# Prints the root's path, making it first if it is not cached yet.
desktop_root() {
  local suite=bookworm mirror=http://deb.debian.org/debian
  local packages key dir
  packages=$(IFS=,; echo "${desktop_root_packages[*]}")
  key=$(echo "$suite $mirror $packages" | sha256sum | cut -c1-12)
  dir=/var/cache/tavro-finance/debian-minbase-$key
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p /var/cache/tavro-finance
    rm -rf "$dir.partial"
    debootstrap --variant=minbase --include="$packages" "$suite" "$dir.partial" "$mirror" >&2 ||
      { rm -rf "$dir.partial"; return 1; }
    rm -rf "$dir"
    mv "$dir.partial" "$dir"
    touch "$dir/.complete"
  fi
  echo "$dir"
}
