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
source "$root/scripts/tests/lib/shared-builds.sh"
# Beside the other suites, but one packaging run on the machine at a time: it
# installs and removes the package system-wide and uses a shared Debian root.
exec 7>"${TMPDIR:-/tmp}/tavro-finance-packaging.lock"
flock 7
build="$root/build/packaging"
origin="https://finance.tavro.example"
package=tavro-finance
work=$(mktemp -d -t tavro-packaging.XXXXXX)

# Debian's own python, which has the GTK bindings (a user's pyenv may shadow it).
python=/usr/bin/python3
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)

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
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRO_FINANCE_ORIGIN="$origin" \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_TEST_CONTROL=OFF -DTAVRO_DEV_SERVER=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
build_slot
cmake --build "$build" -j "$cores" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
exec {slot}>&-
rm -f "$build"/*.deb "$build"/*.rpm
(cd "$build" && cpack -G "DEB;RPM" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/${package}_0.1.0_*.deb)
rpms=("$build"/${package}-0.1.0-*.rpm)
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
cmake -S "$root" -B "$other" -DCMAKE_BUILD_TYPE=Release -DTAVRO_FINANCE_ORIGIN=https://Books.Example.co.uk:8443 \
  >"$work/other-configure.log" 2>&1 || { cat "$work/other-configure.log"; fail "configure with another origin"; }
other_out="$other/shell/packaging"
[ -f "$other_out/uk.co.example.books.desktop" ] || fail "no uk.co.example.books.desktop: $(ls "$other_out")"
grep -qx 'Icon=uk.co.example.books' "$other_out/uk.co.example.books.desktop" || fail "icon name does not follow the origin"
grep -q '<id>uk.co.example.books</id>' "$other_out/uk.co.example.books.metainfo.xml" || fail "metainfo id does not follow the origin"
grep -q 'MAINTAINER "TAVRO GROUP LTD <packages@books.example.co.uk>"' "$other/CPackConfig.cmake" ||
  fail "maintainer address does not follow the origin"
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
expect_eq "deb Version" "$(field Version)" "0.1.0"
expect_eq "rpm Version" "$(rpmq '%{VERSION}')" "0.1.0"
maintainer=$(field Maintainer)
[[ "$maintainer" =~ ^TAVRO\ GROUP\ LTD\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "deb Maintainer is '$maintainer'"
expect_eq "rpm Vendor" "$(rpmq '%{VENDOR}')" "TAVRO GROUP LTD"
synopsis=$(field Description | sed -n 1p)
expect_eq "deb synopsis" "$synopsis" "Installed native client for Tavro Finance"
expect_eq "rpm Summary" "$(rpmq '%{SUMMARY}')" "$synopsis"
deb_long=$(field Description | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//')
[ -n "$deb_long" ] || fail "the .deb has no extended description"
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
[ -z "$rpm_dirs" ] || [ "$rpm_dirs" = /usr/share/doc/tavro-finance ] || fail "the .rpm owns directories: $rpm_dirs"
comm -3 "$work/rpm.list" <(sort "$work/rpm.files" <(printf '%s\n' $rpm_dirs) | sed '/^$/d' | sort) | grep . &&
  fail "rpm -qlp lists entries other than the files and its doc directory"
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
for soname in libgtk-3.so.0 libwebkit2gtk-4.1.so.0 libsoup-3.0.so.0 libdbus-1.so.3 libbrotlidec.so.1 libfido2.so.1; do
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
sort -u -o "$work/needed-packages" "$work/needed-packages"
extra=$(comm -23 "$work/depends" "$work/needed-packages")
[ -z "$extra" ] || fail "the .deb depends on packages the executable does not link: $extra"
rpm -qRp "$rpm" 2>/dev/null | sed -n 's/^\([^(]*\.so[^(]*\)()(64bit)$/\1/p; s/^\([^(]*\.so[^(]*\)()$/\1/p' | sort -u >"$work/rpm-requires"
diff -u "$work/needed" "$work/rpm-requires" || fail "the .rpm's library requirements differ from what the executable links"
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
Xvfb -displayfd 8 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 8>&-
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_DIRS=/usr/local/share:/usr/share
# A session bus of our own, so nothing is auto-launched and left behind.
dbus-daemon --session --fork --print-address=5 --print-pid=6 5>"$work/bus.address" 6>"$work/bus.pid"
pids+=("$(cat "$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus.address")
openbox >"$work/openbox.log" 2>&1 &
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

# From PATH, a second launch is a second process with its own window.
tavro-finance >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
pids+=("$second_pid")
wait_for 60 count_is 2 || fail "a second launch did not open a second window"
second=$(visible_windows | grep -vx "$first")
expect_eq "second window's process" "$(window_pid "$second")" "$second_pid"

# Closing one window ends its own process with status 0 and leaves the other.
# wmctrl asks the window manager to close it, as a task bar would.
close_window() { wmctrl -i -c "$1"; }
window_gone() { ! xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state'; }
close_window "$second"
wait_for 30 window_gone "$second" || fail "the second window did not close"
wait_for 30 sh -c "! kill -0 $second_pid 2>/dev/null" || fail "the second process still runs after its window closed"
second_status=0
wait "$second_pid" || second_status=$?
expect_eq "exit status after closing the window" "$second_status" "0"
# The engine itself reports a load it failed internally when a window is
# closed while its page still starts up (the server's host is not reachable
# here); that pair of lines is WebKit's, and anything else is ours.
grep -v -e '^ERROR: WebKit encountered an internal error\. This is a WebKit bug\.$' \
  -e '^Source/WebKit/WebProcess/Network/WebLoaderStrategy\.cpp([0-9]*) : void WebKit::WebLoaderStrategy::internallyFailedLoadTimerFired()$' \
  "$work/second.err" >"$work/second.ours" || true
[ ! -s "$work/second.ours" ] || { cat "$work/second.err"; fail "the program wrote to standard error"; }
count_is 1 || fail "closing the second window took the first one with it"
kill -0 "$first_pid" 2>/dev/null || fail "the first process ended with the second"
close_window "$first"
wait_for 30 window_gone "$first" || fail "the first window did not close"
wait_for 30 sh -c "! kill -0 $first_pid 2>/dev/null" || fail "the first process still runs after its window closed"

# ------------------------------------------------------------------ AppImage
source "$root/scripts/tests/lib/appimage-checks.sh"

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
