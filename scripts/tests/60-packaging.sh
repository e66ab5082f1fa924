#!/usr/bin/env bash
# Packages and desktop integration. Builds the Release packages with the
# placeholder finance origin, checks them against each other and against the
# libraries the executable links, runs lintian, then installs the .deb
# system-wide, launches the installed program through its desktop entry and
# from PATH under Xvfb, and removes the package again, checking that every
# file went with it. The package is removed on every exit path. In between,
# the AppImage is made and checked (scripts/tests/lib/appimage-checks.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/node.sh" && tavro_use_node
source "$root/scripts/tests/lib/shared-builds.sh"
build="$root/build/packaging"
origin="https://finance.tavro.example"
version=0.1.0
package=tavro-finance
work=$(mktemp -d -t tavro-packaging.XXXXXX)

# Debian's own python, which has the GTK bindings (a user's pyenv may shadow it).
python=/usr/bin/python3
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)

# Beside the other suites, but one packaging run on the machine at a time,
# whichever tree it comes from: it installs and removes the package
# system-wide and uses a shared Debian root. Daemons it starts get no copy
# of the lock (7>&-), so that none left behind can hold it.
lock=/tmp/tavro-finance-packaging.lock
[ -e "$lock" ] || (umask 000 && : >>"$lock")
exec 7<"$lock"
if ! flock -n 7; then
  echo "packaging: waiting for another packaging run on this machine to finish"
  flock 7
fi

pids=()
installed_by_us=0

cleanup() {
  local status=$?
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  if ((installed_by_us)) && dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "packaging: removing $package after a failed step"
    "${apt_get[@]}" remove "$package" >/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "packaging: FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT TERM

fail() {
  echo "packaging: FAIL: $*" >&2
  exit 1
}
step() { echo "packaging: $*"; }

# Polls a command for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

# ---------------------------------------------------------------- build
step "Release build with $origin"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRO_FINANCE_ORIGIN="$origin" -DTAVRO_VERSION="$version" \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_TEST_CONTROL=OFF -DTAVRO_DEV_SERVER=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
build_slot
cmake --build "$build" -j "$cores" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
exec {slot}>&-
rm -f "$build"/*.deb "$build"/*.rpm
(cd "$build" && cpack -G "DEB;RPM" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/${package}_${version}_*.deb)
rpms=("$build"/${package}-${version}-*.rpm)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
[ ${#rpms[@]} -eq 1 ] && [ -f "${rpms[0]}" ] || fail "expected one .rpm, found: ${rpms[*]}"
deb=${debs[0]}
rpm=${rpms[0]}

# The application identifier is the origin's host labels reversed.
app_id=example.tavro.finance
desktop_file=/usr/share/applications/$app_id.desktop
metainfo_file=/usr/share/metainfo/$app_id.metainfo.xml

step "the application identifier follows the finance origin"
other="$work/other-origin"
cmake -S "$root" -B "$other" -DCMAKE_BUILD_TYPE=Release -DTAVRO_FINANCE_ORIGIN=https://books.example.co.uk:8443 \
  >"$work/other-configure.log" 2>&1 || { cat "$work/other-configure.log"; fail "configure with another origin"; }
other_out="$other/shell/packaging"
[ -f "$other_out/uk.co.example.books.desktop" ] || fail "no uk.co.example.books.desktop: $(ls "$other_out")"
grep -qx 'Icon=uk.co.example.books' "$other_out/uk.co.example.books.desktop" || fail "icon name does not follow the origin"
grep -q '<id>uk.co.example.books</id>' "$other_out/uk.co.example.books.metainfo.xml" || fail "metainfo id does not follow the origin"
grep -q 'MAINTAINER "TAVRO GROUP LTD <packages@books.example.co.uk>"' "$other/CPackConfig.cmake" ||
  fail "maintainer address does not follow the origin"
rm -rf "$other"

# The shell refuses at start an origin it does not read back exactly
# ("invalid finance server origin", status 101); configure refuses it first,
# with the shell's own reason.
step "configure refuses an origin the shell would refuse, and says why"
while IFS='|' read -r bad reason; do
  rm -rf "$other"
  if cmake -S "$root" -B "$other" -DCMAKE_BUILD_TYPE=Release -DTAVRO_FINANCE_ORIGIN="$bad" >"$work/bad-origin.log" 2>&1; then
    fail "configure accepted the origin '$bad'"
  fi
  tr -s ' \n' ' ' <"$work/bad-origin.log" | grep -qF "TAVRO_FINANCE_ORIGIN '$bad' is not usable: $reason" ||
    { cat "$work/bad-origin.log"; fail "configure did not give the reason for '$bad'"; }
  echo "  $bad: $reason"
done <<'EOF'
https://Books.Example.co.uk:8443|write it as https://books.example.co.uk:8443 (lower-case scheme and host, the port without leading zeros)
HTTPS://finance.tavro.example|write it as https://finance.tavro.example (lower-case scheme and host, the port without leading zeros)
https://finance.tavro.example:08443|write it as https://finance.tavro.example:8443 (lower-case scheme and host, the port without leading zeros)
https://finance.tavro.example/|it has a path, query or fragment: give scheme://host[:port] alone
finance.tavro.example|it has no scheme: write http:// or https:// before the host
https://finance.tavro.example:70000|the port must be a number from 1 to 65535
https://fin ance.example|the host may hold only letters, digits, '-' and '.'
EOF
rm -rf "$other"
cmake -S "$root" -B "$other" -DTAVRO_VERSION=0.1 >"$work/bad-version.log" 2>&1 && fail "configure accepted the version 0.1"
grep -q "TAVRO_VERSION must be MAJOR.MINOR.PATCH" "$work/bad-version.log" || { cat "$work/bad-version.log"; fail "no reason for the version 0.1"; }
rm -rf "$other"

# ------------------------------------------------------- cmake --install
step "cmake --install into a staging root"
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log" || fail "cmake --install"
(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$work/staged.files"
cat >"$work/expected.files" <<EOF
/usr/bin/tavro-finance
/usr/share/applications/$app_id.desktop
/usr/share/doc/tavro-finance/changelog.gz
/usr/share/doc/tavro-finance/copyright
/usr/share/icons/hicolor/192x192/apps/$app_id.png
/usr/share/icons/hicolor/512x512/apps/$app_id.png
/usr/share/man/man1/tavro-finance.1.gz
/usr/share/metainfo/$app_id.metainfo.xml
/usr/share/tavro-finance/apparmor/tavro-finance
EOF
diff -u "$work/expected.files" "$work/staged.files" || fail "cmake --install put other files than expected"
cmp -s "$stage/usr/share/icons/hicolor/512x512/apps/$app_id.png" "$root/frontend/public/icon-512.png" ||
  fail "the 512 px icon is not frontend/public/icon-512.png"
cmp -s "$stage/usr/share/icons/hicolor/192x192/apps/$app_id.png" "$root/frontend/public/icon-192.png" ||
  fail "the 192 px icon is not frontend/public/icon-192.png"
for size in 192 512; do
  dims=$(identify -format '%wx%h' "$stage/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  [ "$dims" = "${size}x${size}" ] || fail "icon in ${size}x${size} is $dims"
done
# Metainfo and desktop entry together: the launchable must name a real entry.
appstreamcli validate-tree --no-net "$stage" >"$work/validate-tree.log" 2>&1 ||
  { cat "$work/validate-tree.log"; fail "appstreamcli validate-tree on the install tree"; }

# ------------------------------------------------------- package metadata
step "package metadata: .deb against .rpm"
field() { dpkg-deb -f "$deb" "$1"; }
rpmq() { rpm -qp --qf "$1" "$rpm" 2>/dev/null; }
expect_eq() { [ "$2" = "$3" ] || fail "$1: '$2' != '$3'"; }

expect_eq "deb Package" "$(field Package)" "$package"
expect_eq "rpm Name" "$(rpmq '%{NAME}')" "$package"
expect_eq "deb Version" "$(field Version)" "$version"
expect_eq "rpm Version" "$(rpmq '%{VERSION}')" "$version"
# The one version and the origin reach every place that names them.
step "version $version and origin $origin in --version, changelog, metainfo and manual page"
expect_eq "--version" "$("$stage/usr/bin/tavro-finance" --version)" "tavro-finance $version
finance server: $origin"
expect_eq "changelog entry" "$(zcat "$stage/usr/share/doc/tavro-finance/changelog.gz" | sed -n 1p)" "tavro-finance ($version) unstable; urgency=medium"
zcat "$stage/usr/share/doc/tavro-finance/changelog.gz" | tr -s ' \n' ' ' | grep -qF "for the finance server at $origin." ||
  fail "the changelog does not name the origin"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" "$stage/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the metainfo release is not $version"
zcat "$stage/usr/share/man/man1/tavro-finance.1.gz" | sed -n 1p | grep -qF "\"tavro-finance $version\"" ||
  fail "the manual page is not for $version"
maintainer=$(field Maintainer)
[[ "$maintainer" =~ ^TAVRO\ GROUP\ LTD\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "deb Maintainer is '$maintainer'"
expect_eq "rpm Vendor" "$(rpmq '%{VENDOR}')" "TAVRO GROUP LTD"
synopsis=$(field Description | sed -n 1p)
expect_eq "deb synopsis" "$synopsis" "Installed native client for Tavro Finance"
expect_eq "rpm Summary" "$(rpmq '%{SUMMARY}')" "$synopsis"
deb_long=$(field Description | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//')
[ -n "$deb_long" ] || fail "the .deb has no extended description"
tr -s ' \n' ' ' <<<"$deb_long" | grep -qF "finance server at $origin." || fail "the package description does not name $origin"
expect_eq "rpm Description" "$(rpmq '%{DESCRIPTION}')" "$deb_long"
deb_arch=$(field Architecture)
case "$deb_arch" in
  amd64) rpm_arch=x86_64 ;;
  arm64) rpm_arch=aarch64 ;;
  i386) rpm_arch=i686 ;;
  *) rpm_arch=$deb_arch ;;
esac
expect_eq "rpm Arch" "$(rpmq '%{ARCH}')" "$rpm_arch"
# Human-readable views for the log, as a packager would read them.
rpm -qip "$rpm" 2>/dev/null | sed 's/^/  rpm: /'
dpkg-deb -I "$deb" control | sed 's/^/  deb: /'

step "package contents: .deb against .rpm against cmake --install"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort >"$work/deb.files"
diff -u "$work/staged.files" "$work/deb.files" || fail ".deb files differ from the install tree"
rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" 2>/dev/null >"$work/rpm.modes"
awk '$1 !~ /^d/ {print $2}' "$work/rpm.modes" | sort >"$work/rpm.files"
diff -u "$work/deb.files" "$work/rpm.files" || fail ".rpm files differ from the .deb"
rpm -qlp "$rpm" 2>/dev/null | sort >"$work/rpm.list"
# The RPM may own its own documentation directory, never a system one.
rpm_dirs=$(awk '$1 ~ /^d/ {print $2}' "$work/rpm.modes")
system_dirs=$(grep -vx -e /usr/share/doc/tavro-finance -e /usr/share/tavro-finance -e /usr/share/tavro-finance/apparmor <<<"$rpm_dirs" || true)
[ -z "$system_dirs" ] || fail "the .rpm owns directories: $system_dirs"
comm -3 "$work/rpm.list" <(sort "$work/rpm.files" <(printf '%s\n' $rpm_dirs) | sed '/^$/d' | sort) | grep . &&
  fail "rpm -qlp lists entries other than the files and its own directories"
# Same bytes and modes in both packages.
mkdir -p "$work/deb-root"
dpkg-deb -x "$deb" "$work/deb-root"
rpm -qp --qf '[%{FILEDIGESTS} %{FILENAMES}\n]' "$rpm" 2>/dev/null | awk 'NF == 2' | sort -k2 >"$work/rpm.sums"
(cd "$work/deb-root" && while read -r f; do echo "$(sha256sum <".$f" | cut -d' ' -f1) $f"; done <"$work/deb.files") |
  sort -k2 >"$work/deb.sums"
diff -u "$work/deb.sums" "$work/rpm.sums" || fail "file contents differ between .deb and .rpm"
while read -r f; do
  deb_mode=$(stat -c '%A' "$work/deb-root$f")
  rpm_mode=$(awk -v f="$f" '$2 == f {print $1}' "$work/rpm.modes")
  expect_eq "mode of $f" "$rpm_mode" "$deb_mode"
done <"$work/deb.files"
[ -x "$work/deb-root/usr/bin/tavro-finance" ] || fail "the executable is not executable"
file -b "$work/deb-root/usr/bin/tavro-finance" | grep -q ', stripped' || fail "the packaged executable is not stripped"

# --------------------------------------------------- runtime dependencies
step "dependencies against the libraries the executable links"
readelf -d "$work/deb-root/usr/bin/tavro-finance" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u >"$work/needed"
[ -s "$work/needed" ] || fail "no NEEDED entries found"
# What the shell must link whatever else changes.
for soname in libgtk-3.so.0 libwebkit2gtk-4.1.so.0 libsoup-3.0.so.0 libdbus-1.so.3 libbrotlidec.so.1 libfido2.so.1 \
  libtss2-esys.so.0 libtss2-tctildr.so.0; do
  grep -qx "$soname" "$work/needed" || fail "the executable does not link $soname"
done
depends=$(field Depends)
# Package names only, alternatives split.
tr ',|' '\n\n' <<<"$depends" | sed -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u >"$work/depends"
ldd "$work/deb-root/usr/bin/tavro-finance" >"$work/ldd"
libdir_of() { awk -v so="$1" '$1 == so && $2 == "=>" {print $3; exit}' "$work/ldd"; }
owner_of() {
  local path=$1 real
  real=$(readlink -f "$path")
  for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
    dpkg-query -S "$candidate" 2>/dev/null | sed -n 1p | cut -d: -f1 && return 0
  done
  return 1
}
: >"$work/needed-packages"
while read -r soname; do
  path=$(libdir_of "$soname")
  [ -n "$path" ] || fail "cannot resolve $soname"
  owner=$(owner_of "$path") || fail "no package owns $path"
  grep -qx "$owner" "$work/depends" || fail "$soname comes from $owner, which the .deb does not depend on ($depends)"
  echo "$owner" >>"$work/needed-packages"
done <"$work/needed"
# The TPM's device TCTI is opened by name at run time, not linked.
echo libtss2-tcti-device0 >>"$work/needed-packages"
# The page's sandbox: the engine starts these, nothing links them.
sandbox_packages=$'bubblewrap\nxdg-dbus-proxy'
for name in $sandbox_packages; do
  grep -qx "$name" "$work/depends" || fail "the .deb does not depend on $name ($depends)"
  rpm -qRp "$rpm" 2>/dev/null | grep -qx "$name" || fail "the .rpm does not require $name"
  echo "$name" >>"$work/needed-packages"
done
sort -u -o "$work/needed-packages" "$work/needed-packages"
grep -qx libtss2-tcti-device0 "$work/depends" || fail "the .deb does not depend on the TPM's device TCTI (libtss2-tcti-device0)"
extra=$(comm -23 "$work/depends" "$work/needed-packages")
[ -z "$extra" ] || fail "the .deb depends on packages the executable does not link: $extra"
rpm -qRp "$rpm" 2>/dev/null | sed -n 's/^\([^(]*\.so[^(]*\)()(64bit)$/\1/p; s/^\([^(]*\.so[^(]*\)()$/\1/p' | sort -u >"$work/rpm-requires"
{ cat "$work/needed"; echo libtss2-tcti-device.so.0; } | sort -u | diff -u - "$work/rpm-requires" || fail "the .rpm's library requirements differ from what the executable links"
echo "  Depends: $depends"

# ----------------------------------------------------------------- lintian
step "lintian"
# Warnings and errors fail; infos and pedantic notes are printed.
lintian --fail-on error,warning --info --pedantic "$deb" \
  >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/  /' || true
[ "${lintian_status:-0}" -eq 0 ] || fail "lintian reported errors or warnings"

# ------------------------------------------------------------------ install
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  step "removing an earlier $package installation first"
  "${apt_get[@]}" remove "$package" >/dev/null
fi
step "apt-get install $(basename "$deb")"
installed_by_us=1
(cd "$(dirname "$deb")" && "${apt_get[@]}" install "./$(basename "$deb")") >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log"; fail "apt-get install"; }
expect_eq "installed status" "$(dpkg-query -W -f='${Status}' "$package")" "install ok installed"
expect_eq "tavro-finance on PATH" "$(command -v tavro-finance)" "/usr/bin/tavro-finance"
# The AppArmor profile goes in place only where AppArmor restricts user
# namespaces, which this machine does not.
if [ ! -e /proc/sys/kernel/apparmor_restrict_unprivileged_userns ]; then
  [ ! -e /etc/apparmor.d/tavro-finance ] || fail "the AppArmor profile was installed where nothing restricts user namespaces"
fi
grep -q '^  userns,$' /usr/share/tavro-finance/apparmor/tavro-finance || fail "the AppArmor profile grants no userns"
grep -q '^profile tavro-finance /usr/bin/tavro-finance ' /usr/share/tavro-finance/apparmor/tavro-finance ||
  fail "the AppArmor profile does not name /usr/bin/tavro-finance"

step "installed desktop entry and metainfo"
[ -f "$desktop_file" ] || fail "no desktop entry at $desktop_file"
[ -f "$metainfo_file" ] || fail "no metainfo at $metainfo_file"
validate_out=$(desktop-file-validate "$desktop_file" 2>&1) || fail "desktop-file-validate: $validate_out"
[ -z "$validate_out" ] || fail "desktop-file-validate has remarks: $validate_out"
appstreamcli validate --no-net "$metainfo_file" || fail "appstreamcli validate"
entry() { sed -n "s/^$1=//p" "$desktop_file"; }
expect_eq "entry Name" "$(entry Name)" "Tavro Finance"
expect_eq "entry Comment" "$(entry Comment)" "$synopsis"
expect_eq "entry Categories" "$(entry Categories)" "Office;Finance;"
expect_eq "entry Icon" "$(entry Icon)" "$app_id"
expect_eq "entry Exec resolves to" "$(command -v "$(entry Exec)")" "/usr/bin/tavro-finance"
expect_eq "entry Type" "$(entry Type)" "Application"
grep -q "<id>$app_id</id>" "$metainfo_file" || fail "metainfo id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo_file" ||
  fail "metainfo does not launch $app_id.desktop"
startup_wm_class=$(entry StartupWMClass)
[ -n "$startup_wm_class" ] || fail "the desktop entry has no StartupWMClass"

# ------------------------------------------------------------ run it for real
step "launching under Xvfb"
mkdir -p "$work/home"
exec 8>"$work/display"
Xvfb -displayfd 8 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 7>&- &
pids+=($!)
exec 8>&-
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_DIRS=/usr/local/share:/usr/share
# A session bus of our own, so nothing is auto-launched and left behind.
dbus-daemon --session --fork --print-address=5 --print-pid=6 5>"$work/bus.address" 6>"$work/bus.pid" 7>&-
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus.address")
openbox >"$work/openbox.log" 2>&1 7>&- &
pids+=($!)
wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"

visible_windows() { xdotool search --onlyvisible --name '^Tavro Finance$' 2>/dev/null || true; }
window_pid() { xprop -id "$1" _NET_WM_PID | sed -n 's/.*= //p'; }
count_is() { [ "$(visible_windows | wc -l)" -eq "$1" ]; }

# Through the desktop entry, the way a launcher starts it.
gtk-launch "$app_id" >"$work/gtk-launch.log" 2>&1 || { cat "$work/gtk-launch.log"; fail "gtk-launch $app_id"; }
wait_for 60 count_is 1 || fail "no window 'Tavro Finance' after launching the desktop entry"
first=$(visible_windows)
first_pid=$(window_pid "$first")
[ -n "$first_pid" ] || fail "the window has no _NET_WM_PID"
pids+=("$first_pid")
expect_eq "launched program" "$(readlink -f "/proc/$first_pid/exe")" "/usr/bin/tavro-finance"

wm_class=$(xprop -id "$first" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = //p')
instance=$(sed -n 's/^"\([^"]*\)", "\([^"]*\)"$/\1/p' <<<"$wm_class")
class=$(sed -n 's/^"\([^"]*\)", "\([^"]*\)"$/\2/p' <<<"$wm_class")
echo "  WM_CLASS: $wm_class; StartupWMClass: $startup_wm_class"
# Launchers match StartupWMClass against the instance exactly (GNOME) or
# against the class without regard to case (KDE).
expect_eq "StartupWMClass against the WM_CLASS instance" "$startup_wm_class" "$instance"
expect_eq "StartupWMClass against the WM_CLASS class" "${startup_wm_class,,}" "${class,,}"
# StartupNotify=true: the launcher's start-up id reaches the program, which
# names it on its client leader window.
leader=$(xprop -id "$first" WM_CLIENT_LEADER | sed -n 's/.*window id # //p')
[ -n "$leader" ] || fail "the window names no client leader"
xprop -id "$leader" _NET_STARTUP_ID | grep -q '= "gtk-launch' ||
  fail "the program does not carry the launcher's start-up id"

# The web client renders inside the window: a blank or failed view is one
# or two flat colours; text and controls give many.
read -r wx wy ww wh < <(xdotool getwindowgeometry --shell "$first" | awk -F= '
  /^X=/ {x=$2} /^Y=/ {y=$2} /^WIDTH=/ {w=$2} /^HEIGHT=/ {h=$2} END {print x, y, w, h}')
expect_eq "window size" "${ww}x${wh}" "1280x900"
rendered() {
  import -display "$DISPLAY" -window root "$work/shot.png" 2>/dev/null || return 1
  colours=$(convert "$work/shot.png" -crop "${ww}x${wh}+${wx}+${wy}" +repage -format '%k' info:)
  [ "${colours:-0}" -gt 16 ]
}
wait_for 60 rendered || fail "the window shows no rendered page (colours: ${colours:-none})"
cp "$work/shot.png" "$build/installed-window.png"
echo "  screenshot: $build/installed-window.png ($colours colours in the window)"

# wmctrl asks the window manager to close a window, as a task bar would.
close_window() { wmctrl -i -c "$1"; }
window_gone() { ! xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state'; }

# From PATH, a second launch shows the open window (minimised first, as a
# person leaves it) and ends with 0.
xdotool windowminimize --sync "$first"
started=$(date +%s%N)
tavro-finance >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
pids+=("$second_pid")
second_status=0
wait "$second_pid" || second_status=$?
echo "  a second start ended after $((($(date +%s%N) - started) / 1000000)) ms"
expect_eq "status of a second start" "$second_status" "0"
count_is 1 || fail "a second start opened a second window"
[ ! -s "$work/second.err" ] || { cat "$work/second.err"; fail "a second start wrote to standard error"; }
wait_for 10 sh -c "[ \"\$(xdotool getactivewindow 2>/dev/null)\" = $first ]" ||
  fail "the second start did not bring the open window back with the focus"

# As an ordinary user the page's process runs in bubblewrap: its parent is
# bwrap, its mount namespace is its own, and the home is not there.
user_home="$work/user-home"
mkdir -p "$user_home"
chmod o+x "$work"  # the way to the user's home
echo "the page must not read this" >"$user_home/only-in-the-home.txt"
user_runtime="$work/user-runtime"
mkdir -p -m 700 "$user_runtime"
chown -R nobody: "$user_home" "$user_runtime"
# The user's own desktop session: a session bus and a runtime directory, where
# the accessibility bus the engine asks for keeps its socket.
user_bus=$(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -u DBUS_SESSION_BUS_ADDRESS HOME="$user_home" \
  XDG_RUNTIME_DIR="$user_runtime" dbus-daemon --session --fork --address="unix:path=$user_runtime/bus" --print-address=1 --print-pid=1 7>&-)
user_bus_pid=$(printf '%s\n' "$user_bus" | sed -n 2p)
user_bus=$(printf '%s\n' "$user_bus" | sed -n 1p)
pids+=("$user_bus_pid")
setpriv --reuid=nobody --regid=nogroup --clear-groups -- env DBUS_SESSION_BUS_ADDRESS="$user_bus" HOME="$user_home" \
  XDG_RUNTIME_DIR="$user_runtime" XDG_DATA_HOME="$user_home/.local/share" XDG_CONFIG_HOME="$user_home/.config" \
  XDG_CACHE_HOME="$user_home/.cache" tavro-finance >"$work/user.out" 2>"$work/user.err" &
user_pid=$!
pids+=("$user_pid")
# The engine's web process among the descendants of the client (/proc's
# parent links; none of these names holds a space).
web_below() {
  local pid up
  for pid in $(pgrep -x WebKitWebProces); do
    up=$pid
    while [ "${up:-0}" -gt 1 ]; do
      up=$(awk '{print $4}' "/proc/$up/stat" 2>/dev/null)
      [ "$up" = "$user_pid" ] && { echo "$pid"; return 0; }
    done
  done
  return 1
}
wait_for 60 web_below >/dev/null || { cat "$work/user.err"; fail "no web process below the ordinary user's client"; }
web=$(web_below)
expect_eq "the web process's parent" "$(cat "/proc/$(awk '{print $4}' "/proc/$web/stat")/comm")" "bwrap"
[ "$(readlink "/proc/$web/ns/mnt")" != "$(readlink "/proc/$user_pid/ns/mnt")" ] || fail "the web process shares the client's mount namespace"
[ -e "/proc/$user_pid/root$user_home/only-in-the-home.txt" ] || fail "the check cannot see the home file"
[ ! -e "/proc/$web/root$user_home/only-in-the-home.txt" ] || fail "the web process sees the home directory"
echo "  web process $web under bwrap, mount namespace $(readlink "/proc/$web/ns/mnt")"
user_window() { for w in $(visible_windows); do [ "$(window_pid "$w")" = "$user_pid" ] && echo "$w"; done; }
has_user_window() { [ -n "$(user_window)" ]; }
wait_for 60 has_user_window || fail "no window of the ordinary user's client"
close_window "$(user_window | head -1)"
wait_for 30 sh -c "! kill -0 $user_pid 2>/dev/null" || fail "the ordinary user's client still runs after its window closed"
user_status=0
wait "$user_pid" || user_status=$?
expect_eq "the ordinary user's client's status" "$user_status" "0"
[ ! -s "$work/user.err" ] || { cat "$work/user.err"; fail "the sandboxed client wrote to standard error"; }

kill -0 "$first_pid" 2>/dev/null || fail "the first process ended"
close_window "$first"
wait_for 30 window_gone "$first" || fail "the first window did not close"
wait_for 30 sh -c "! kill -0 $first_pid 2>/dev/null" || fail "the first process still runs after its window closed"

# ------------------------------------------------------------------ AppImage
source "$root/scripts/tests/lib/appimage-checks.sh"

# ------------------------------------------------------------------ upgrade
# A build with a raised version installs over the last one. Only what names
# the version is built again.
new_version=0.1.1
step "upgrade in place: a build of $new_version, apt-get install ./$(basename "${deb/_${version}_/_${new_version}_}")"
cmake -S "$root" -B "$build" -DTAVRO_VERSION="$new_version" >"$work/upgrade-configure.log" ||
  { cat "$work/upgrade-configure.log"; fail "configure $new_version"; }
cmake --build "$build" -j2 >"$work/upgrade-build.log" 2>&1 || { tail -50 "$work/upgrade-build.log"; fail "build $new_version"; }
(cd "$build" && cpack -G DEB >"$work/upgrade-cpack.log" 2>&1) || { cat "$work/upgrade-cpack.log"; fail "cpack $new_version"; }
new_deb="${deb/_${version}_/_${new_version}_}"
[ -f "$new_deb" ] || fail "no $new_deb: $(ls "$build")"
expect_eq "new deb Version" "$(dpkg-deb -f "$new_deb" Version)" "$new_version"
dpkg --compare-versions "$new_version" gt "$version" || fail "dpkg does not order $new_version after $version"
# The old package goes in (again) just before the new one: other runs on a
# shared machine may have removed it while the checks above ran.
(cd "$build" && "${apt_get[@]}" install "./$(basename "$deb")") >"$work/apt-reinstall.log" 2>&1 ||
  { cat "$work/apt-reinstall.log"; fail "apt-get install of $version before the upgrade"; }
installed_by_us=1
(cd "$build" && "${apt_get[@]}" install "./$(basename "$new_deb")") >"$work/apt-upgrade.log" 2>&1 ||
  { cat "$work/apt-upgrade.log"; fail "apt-get install of $new_version"; }
grep -q "Unpacking $package ($new_version) over ($version)" "$work/apt-upgrade.log" ||
  { cat "$work/apt-upgrade.log"; fail "apt-get did not replace $version with $new_version"; }
expect_eq "installed version" "$(dpkg-query -W -f='${Version}' "$package")" "$new_version"
expect_eq "installed --version" "$(tavro-finance --version | sed -n 1p)" "tavro-finance $new_version"
rpm_new_version=$(cd "$build" && cpack -G RPM >"$work/upgrade-cpack-rpm.log" 2>&1 &&
  rpm -qp --qf '%{VERSION}' "$build"/${package}-${new_version}-*.rpm 2>/dev/null) || { cat "$work/upgrade-cpack-rpm.log"; fail "cpack RPM $new_version"; }
expect_eq "new rpm Version" "$rpm_new_version" "$new_version"
rm -f "$build"/${package}-${new_version}-*.rpm "$new_deb"
# The build directory goes back to the version the next run starts from.
cmake -S "$root" -B "$build" -DTAVRO_VERSION="$version" >/dev/null

# -------------------------------------------------------------------- remove
step "apt-get remove"
dpkg -L "$package" | sort >"$work/installed.list"
"${apt_get[@]}" remove "$package" >"$work/apt-remove.log" 2>&1 || { cat "$work/apt-remove.log"; fail "apt-get remove"; }
installed_by_us=0
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
[[ "$status" != *"ok installed"* ]] || fail "still installed after remove: $status"
left=()
while read -r f; do
  [ -n "$f" ] || continue
  if [ -d "$f" ]; then
    # Shared directories stay; the package's own ones must go.
    case "$f" in /usr/share/doc/$package*) left+=("$f") ;; esac
  elif [ -e "$f" ] || [ -L "$f" ]; then
    left+=("$f")
  fi
done <"$work/installed.list"
((${#left[@]} == 0)) || fail "left behind after apt-get remove: ${left[*]}"
command -v tavro-finance >/dev/null && fail "tavro-finance is still on PATH"

step "all checks passed"
