# The AppImage where WebKitGTK is not installed, sourced by
# appimage-checks.sh: a bare Debian root (minbase and what
# excluded-libraries.txt leaves to the host) in a private mount and network
# namespace, with only the X socket and a session bus brought in. The
# stand-in server runs on this machine in the same network namespace,
# over TLS as the finance origin's host, with a test CA the root trusts.
# Through FUSE a passkey is created from the keyboard; extracted, the same
# passkey unlocks the client again. The test CA is trusted only through
# Debian's certificate bundle for those; then only through Fedora's, and
# only through openSUSE's, where the client also goes through an
# https_proxy on loopback; last, it follows GNOME's proxy settings. The root
# has bubblewrap, hidden from those runs as on a host without it: the page
# runs unconfined, said in one line. With bubblewrap in sight, and the root
# as a booted system's (pivot_root: the kernel refuses user namespaces in a
# chroot), an ordinary user's client runs its page in the sandbox and the
# same passkey unlocks.
source "$root/scripts/tests/lib/debian-desktop-root.sh"

step "AppImage: a bare Debian root (debootstrap --variant=minbase, cached under /var/cache/tavro-finance)"
root_made=$SECONDS
debian_root=$(desktop_root) || fail "debootstrap"
echo "  $debian_root ready in $((SECONDS - root_made)) s"
# GLib is there for xdg-dbus-proxy, as on any host with the sandbox; the
# image's own comes first on its library path.
for lib in libgtk-3.so.0 libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 libsoup-3.0.so.0; do
  [ -z "$(find "$debian_root/usr/lib" "$debian_root/lib" -name "$lib" 2>/dev/null)" ] || fail "the bare root has $lib"
done

# The namespaces live as long as this process; their mounts go with them.
unshare --net --mount --propagation private sleep infinity 7>&- &
holder=$!
pids+=("$holder")
ns_ready() { [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ]; }
wait_for 10 ns_ready || fail "unshare"
in_ns() { nsenter -t "$holder" --net --mount -- "$@"; }

# A test CA, and the finance host's certificate from it.
tls="$work/root-tls"
mkdir -p "$tls"
host=${origin#https://}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tavro test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -copy_extensions copy -out "$tls/server.crt" 2>/dev/null
cat "$debian_root/etc/ssl/certs/ca-certificates.crt" "$tls/ca.crt" >"$tls/bundle.crt"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$host" >"$work/root-hosts"

# A session bus on a socket file, which the root can be given. It starts no
# services: the machine's own keyring daemon would keep its keyring in this
# machine's home and ask for a password in the middle of the journey.
cat >"$work/root-bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/root-bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/root-bus.conf" --fork --print-pid=6 6>"$work/root-bus.pid" 7>&-
pids+=("$(cat "$work/root-bus.pid")")
display_number=${DISPLAY#:}
x_socket=/tmp/.X11-unix/X$display_number
[ -S "$x_socket" ] || fail "no X socket at $x_socket"

r=$debian_root
in_ns sh -euc '
  r=$1
  ip link set lo up
  # Name lookups ask only for address families the machine has beyond
  # 127.0.0.1 (AI_ADDRCONFIG); one more address makes IPv4 count.
  ip addr add 10.203.0.1/32 dev lo
  # /etc takes the changes the runs make (hosts, certificate layouts) in
  # an overlay, leaving the cached root as it is.
  mkdir -p "$8/upper" "$8/work"
  mount -t overlay overlay -o "lowerdir=$r/etc,upperdir=$8/upper,workdir=$8/work" "$r/etc"
  # What a booted system has: fusermount3 reads the mount table here.
  [ -e "$r/etc/mtab" ] || [ -L "$r/etc/mtab" ] || ln -s ../proc/self/mounts "$r/etc/mtab"
  mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
  mknod -m 0666 "$r/dev/null" c 1 3
  mknod -m 0666 "$r/dev/zero" c 1 5
  mknod -m 0666 "$r/dev/full" c 1 7
  mknod -m 0666 "$r/dev/random" c 1 8
  mknod -m 0666 "$r/dev/urandom" c 1 9
  mknod -m 0666 "$r/dev/tty" c 5 0
  mknod -m 0666 "$r/dev/fuse" c 10 229
  mkdir "$r/dev/shm" "$r/dev/pts"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
  mount -t proc proc "$r/proc"
  mount -t sysfs sysfs "$r/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mkdir -p "$r/tmp/.X11-unix" "$r/tmp/home" "$r/tmp/apptmp"
  touch "$r/tmp/.X11-unix/X$6" "$r/run/session-bus" "$r/tmp/Tavro.AppImage" "$r/etc/hosts"
  mount --bind "$2" "$r/tmp/.X11-unix/X$6"
  mount --bind "$3" "$r/run/session-bus"
  mount --bind "$4" "$r/etc/hosts"
  cp "$5" "$r/etc/ssl/certs/ca-certificates.crt"
  mount --bind "$7" "$r/tmp/Tavro.AppImage"
  # As on a host without bubblewrap; the sandboxed run below lifts this.
  : >"$8/not-installed"
  mount --bind "$8/not-installed" "$r/usr/bin/bwrap"
' sh "$r" "$x_socket" "$work/root-bus" "$work/root-hosts" "$tls/bundle.crt" "$display_number" "$appimage" "$work/root-etc" ||
  fail "setting up the bare root's mounts"

step "AppImage: the stand-in server as https://$host in the namespace"
devserver_build >"$work/devserver-build.log" 2>&1 || { cat "$work/devserver-build.log"; fail "devserver build"; }
# A plain command in the background, so that $! is the server itself.
nsenter -t "$holder" --net --mount -- node "$root/devserver/dist/cli.js" --port 443 --data-dir "$work/root-server" \
  --tls-cert "$tls/server.crt" --tls-key "$tls/server.key" >"$work/root-server.log" 2>&1 7>&- &
pids+=($!)
wait_for 30 grep -qs '^pairing code: ' "$work/root-server.log" || { cat "$work/root-server.log"; fail "the stand-in server did not start"; }
pairing_code=$(sed -n 's/^pairing code: //p' "$work/root-server.log")
served() { grep -qs "$1" "$work/root-server.log"; }

# Runs the AppImage in the root, as a desktop user's shell would. Called in
# the background, it becomes the runtime itself, so that $! is its pid.
root_run() {
  exec nsenter -t "$holder" --net --mount -- chroot "$r" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home TMPDIR=/tmp/apptmp \
    DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS=unix:path=/run/session-bus NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    "$@" /tmp/Tavro.AppImage
}
# The shell's window: a visible 'Tavro Finance' whose process descends from $1.
root_window() {
  local w p
  for w in $(visible_windows); do
    p=$(window_pid "$w")
    while [ -n "$p" ] && [ "$p" -gt 1 ]; do
      [ "$p" = "$1" ] && { echo "$w"; return 0; }
      p=$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    done
  done
  return 1
}
root_left_behind() {
  in_ns sh -c 'grep -q " $1/tmp/apptmp/" /proc/self/mountinfo && echo mounted; find "$1/tmp/apptmp" -mindepth 1 | head -5' sh "$r"
}
shot() { import -display "$DISPLAY" -window root "$build/appimage-root-$1.png"; }
type_keys() { xdotool type --delay 60 "$1"; }
key() { xdotool key "$1"; sleep 0.3; }
pin=482913
root_pin_dialog() {
  local title=$1 repeat=$2
  wait_for 30 xdotool search --onlyvisible --name "^$title\$" >/dev/null || { shot "no-dialog"; fail "no dialog '$title'"; }
  sleep 0.5
  type_keys "$pin"
  if ((repeat)); then key Tab; type_keys "$pin"; fi
  key Return
  wait_for 30 sh -c "! xdotool search --onlyvisible --name '^$title\$' >/dev/null" || { shot "dialog-stays"; fail "the dialog '$title' stays"; }
}
root_start() {
  local mode=$1
  shift
  "${runner:-root_run}" "$@" >"$work/root-$mode.out" 2>"$work/root-$mode.err" &
  root_pid=$!
  pids+=("$root_pid")
  wait_for 90 root_window "$root_pid" >/dev/null || { cat "$work/root-$mode.err"; shot "$mode-no-window"; fail "$mode: no window in the bare root"; }
  root_win=$(root_window "$root_pid")
  xdotool windowactivate --sync "$root_win"
}
root_end() {
  end_runtime "$1 in the bare root" "$root_win" "$root_pid" "$2" "$3"
  [ -z "$(root_left_behind)" ] || fail "$1 in the bare root: left behind: $(root_left_behind)"
}

step "AppImage in the bare root through FUSE: the page loads and a passkey is created"
root_start fuse
# The page came from the embedded assets when its script asks the server.
wait_for 60 served 'GET /api/auth/status 200' || { cat "$work/root-server.log"; shot fuse-no-page; fail "the page never reached the server"; }
sleep 2
shot fuse-1-setup
grep -q "FUSE is not available" "$work/root-fuse.err" && fail "the runtime did not mount the image: $(cat "$work/root-fuse.err")"
# Bubblewrap is hidden: the page runs unconfined, said in one line.
expect_eq "without bubblewrap, lines saying the page runs without its sandbox" \
  "$(grep -c '^tavro-finance: the web page runs without its sandbox: bubblewrap (bwrap) is not installed$' \
    "$work/root-fuse.err")" "1"
# The setup screen gives its first field the focus.
type_keys "AppImage desk"
key Tab
type_keys "$pairing_code"
key Tab
key Return
root_pin_dialog "Create a passkey" 1
wait_for 30 served 'POST /api/auth/register/verify 200' || { cat "$work/root-server.log"; shot fuse-no-passkey; fail "no passkey was created"; }
sleep 2
shot fuse-2-dashboard
root_end fuse close 0

step "AppImage in the bare root as an unprivileged user: mounted through fusermount3, 101 without a display"
in_ns sh -c 'mkdir -m 0700 "$1/tmp/user-tmp" && chown 65534:65534 "$1/tmp/user-tmp"' sh "$r"
status=0
in_ns chroot --userspec=65534:65534 "$r" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/user-tmp TMPDIR=/tmp/user-tmp \
  /tmp/Tavro.AppImage 2>"$work/root-user.err" || status=$?
expect_eq "unprivileged, without a display: status" "$status" "101"
! grep -q "FUSE is not available" "$work/root-user.err" || fail "an unprivileged user could not mount: $(cat "$work/root-user.err")"
in_ns grep -q " $r/tmp/user-tmp/" /proc/self/mountinfo && fail "the unprivileged user's mount stays"
# HOME is that folder too: the program's own data folders (.cache, and .local,
# where it marks its data as in use) may stay; nothing of the runtime may.
in_ns sh -c '[ -z "$(ls -A "$1/tmp/user-tmp" | grep -v -E "^\.(cache|local)$")" ]' sh "$r" ||
  fail "the unprivileged run left behind: $(in_ns ls -A "$r/tmp/user-tmp")"

step "AppImage in the bare root, extracted: the same passkey unlocks, SIGTERM cleans up"
root_start extracted APPIMAGE_EXTRACT_AND_RUN=1
wait_for 60 sh -c "[ \$(grep -c 'GET /api/auth/status 200' '$work/root-server.log') -ge 2 ]" || fail "extracted: the page never reached the server"
sleep 2
shot extracted-1-lock
# The lock screen gives "Unlock with passkey" the focus.
key Return
root_pin_dialog "Use a passkey" 0
wait_for 30 served 'POST /api/auth/authenticate/verify 200' || { cat "$work/root-server.log"; shot extracted-no-unlock; fail "the passkey did not unlock"; }
sleep 2
shot extracted-2-dashboard
root_end extracted TERM 143

step "AppImage in the bare root with bubblewrap, as an ordinary user: the page in its sandbox, the passkey unlocks"
# The same home, the person's now; the file stands for what the page must
# not read. The root is the mount namespace's own (pivot_root), as on a
# booted system, and the run's mount namespace shows bwrap again.
in_ns sh -euc 'echo "the page must not read this" >"$1/tmp/home/only-in-the-home.txt"
  mkdir -m 0700 "$1/tmp/sandbox-tmp"
  chown -R 65534:65534 "$1/tmp/home" "$1/tmp/sandbox-tmp"' sh "$r"
root_run_sandboxed() {
  exec nsenter -t "$holder" --net --mount -- unshare --mount --propagation private sh -euc '
    r=$1
    shift
    umount "$r/usr/bin/bwrap"
    mount --rbind "$r" "$r"
    cd "$r"
    pivot_root . mnt
    cd /
    umount -l /mnt
    exec setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/home \
      TMPDIR=/tmp/sandbox-tmp DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS=unix:path=/run/session-bus NO_AT_BRIDGE=1 \
      GDK_BACKEND=x11 /tmp/Tavro.AppImage' sh "$r"
}
statuses=$(grep -c 'GET /api/auth/status 200' "$work/root-server.log")
unlocks=$(grep -c 'POST /api/auth/authenticate/verify 200' "$work/root-server.log")
runner=root_run_sandboxed
root_start sandboxed
runner=root_run
program=$(window_pid "$root_win")
web=$(sandboxed_web_process "$program") || fail "sandboxed: no web process in bubblewrap under the program"
[ "$(readlink "/proc/$web/ns/mnt")" != "$(readlink "/proc/$program/ns/mnt")" ] ||
  fail "sandboxed: the web process shares the program's mount namespace"
[ -e "/proc/$program/root/tmp/home/only-in-the-home.txt" ] || fail "sandboxed: the check cannot see the home file"
[ ! -e "/proc/$web/root/tmp/home/only-in-the-home.txt" ] || fail "sandboxed: the web process sees the home directory"
echo "  web process $web under bwrap, mount namespace $(readlink "/proc/$web/ns/mnt")"
# The root's GLib (xdg-dbus-proxy's) is not the one the program runs on.
glibs=$(awk '/libglib-2\.0\.so/ {print $6}' "/proc/$program/maps" | sort -u)
[[ "$glibs" == /tmp/sandbox-tmp/.mount_tavro-*/usr/lib/* && "$glibs" != *$'\n'* ]] ||
  fail "sandboxed: the program runs on GLib from $glibs"
wait_for 60 sh -c "[ \$(grep -c 'GET /api/auth/status 200' '$work/root-server.log') -gt $statuses ]" ||
  { cat "$work/root-sandboxed.err"; shot sandboxed-no-server; fail "sandboxed: the page never reached the server"; }
sleep 2
shot sandboxed-1-lock
key Return
root_pin_dialog "Use a passkey" 0
wait_for 30 sh -c "[ \$(grep -c 'POST /api/auth/authenticate/verify 200' '$work/root-server.log') -gt $unlocks ]" ||
  { cat "$work/root-server.log"; shot sandboxed-no-unlock; fail "sandboxed: the passkey did not unlock"; }
sleep 2
shot sandboxed-2-dashboard
! grep -q 'runs without its sandbox' "$work/root-sandboxed.err" ||
  fail "sandboxed: $(grep 'runs without its sandbox' "$work/root-sandboxed.err")"
end_runtime "sandboxed in the bare root" "$root_win" "$root_pid" close 0
in_ns sh -c 'grep -q " $1/tmp/sandbox-tmp/" /proc/self/mountinfo' sh "$r" && fail "sandboxed: the image stays mounted"
in_ns sh -c '[ -z "$(ls -A "$1/tmp/sandbox-tmp")" ]' sh "$r" ||
  fail "sandboxed: left in TMPDIR: $(in_ns ls -A "$r/tmp/sandbox-tmp")"
in_ns chown -R 0:0 "$r/tmp/home"

# A CONNECT proxy on loopback in the namespace that notes each tunnel. It
# runs outside the root, so it names hosts from the root's hosts file.
cat >"$work/root-proxy.mjs" <<'EOF'
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
const hosts = new Map();
for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
  const [address, ...names] = line.trim().split(/\s+/);
  for (const name of names) hosts.set(name, address);
}
const proxy = http.createServer((request, response) => response.writeHead(405).end());
proxy.on("connect", (request, client, head) => {
  console.log(`CONNECT ${request.url}`);
  const [host, port] = request.url.split(":");
  if (!hosts.has(host)) return client.end("HTTP/1.1 502 Bad Gateway\r\n\r\n");
  const upstream = net.connect(Number(port), hosts.get(host), () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
});
proxy.listen(0, "127.0.0.1", () => console.log(`listening on ${proxy.address().port}`));
EOF
nsenter -t "$holder" --net --mount -- node "$work/root-proxy.mjs" "$work/root-hosts" >"$work/root-proxy.log" 2>&1 7>&- &
pids+=($!)
wait_for 10 grep -qs '^listening on ' "$work/root-proxy.log" || { cat "$work/root-proxy.log"; fail "the proxy did not start"; }
proxy_port=$(sed -n 's/^listening on //p' "$work/root-proxy.log")

# Each layout's bundle alone holds the test CA; Debian's file is gone.
status_requests() { grep -c 'GET /api/auth/status 200' "$work/root-server.log" || true; }
for layout in fedora:/etc/pki/tls/certs/ca-bundle.crt opensuse:/etc/ssl/ca-bundle.pem; do
  name=${layout%%:*} path=${layout#*:}
  step "AppImage in the bare root: TLS trusts the test CA only through $name's $path"
  in_ns sh -euc 'rm -f "$1/etc/ssl/certs/ca-certificates.crt" "$1/etc/pki/tls/certs/ca-bundle.crt" "$1/etc/ssl/ca-bundle.pem"
    mkdir -p "$1$(dirname "$2")" && cp "$3" "$1$2"' sh "$r" "$path" "$tls/bundle.crt"
  before=$(status_requests)
  proxy_env=()
  [ "$name" = opensuse ] && proxy_env=(https_proxy="http://127.0.0.1:$proxy_port")
  root_start "$name" "${proxy_env[@]}"
  wait_for 60 sh -c "[ \$(grep -c 'GET /api/auth/status 200' '$work/root-server.log') -gt $before ]" ||
    { cat "$work/root-$name.err" "$work/root-proxy.log"; shot "$name-no-server"; fail "$name layout: the page never reached the server"; }
  if [ "$name" = opensuse ]; then
    grep -qx "CONNECT $host:443" "$work/root-proxy.log" ||
      fail "the client did not go through https_proxy: $(cat "$work/root-proxy.log")"
  fi
  root_end "$name" close 0
done

step "AppImage in the bare root: GNOME's proxy settings, from the person's dconf database"
# gsettings writes them through dconf's own service on a bus of its own.
gnome_settings="$work/gnome-settings"
mkdir -p "$gnome_settings"
HOME="$gnome_settings" XDG_CONFIG_HOME="$gnome_settings/.config" XDG_RUNTIME_DIR="$gnome_settings" \
  dbus-run-session -- sh -euc 'for setting in "org.gnome.system.proxy mode manual" \
    "org.gnome.system.proxy.https host 127.0.0.1" "org.gnome.system.proxy.https port $1"; do
    GSETTINGS_BACKEND=dconf gsettings set $setting; done' sh "$proxy_port" 2>"$work/gsettings.err" ||
  { cat "$work/gsettings.err"; fail "gsettings"; }
in_ns sh -c 'mkdir -p "$1/tmp/home/.config/dconf" && cp "$2" "$1/tmp/home/.config/dconf/user"' sh "$r" \
  "$gnome_settings/.config/dconf/user"
before=$(status_requests) tunnels=$(grep -c '^CONNECT' "$work/root-proxy.log")
root_start gnome XDG_CURRENT_DESKTOP=GNOME
wait_for 60 sh -c "[ \$(grep -c 'GET /api/auth/status 200' '$work/root-server.log') -gt $before ]" ||
  { cat "$work/root-gnome.err" "$work/root-proxy.log"; fail "GNOME proxy settings: the page never reached the server"; }
(($(grep -c "^CONNECT $host:443" "$work/root-proxy.log") > tunnels)) ||
  fail "the client did not follow GNOME's proxy settings: $(cat "$work/root-proxy.log")"
root_end gnome close 0
echo "  screenshots: $build/appimage-root-*.png"
