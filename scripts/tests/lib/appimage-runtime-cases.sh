# The AppImage runtime on a small image, sourced by appimage-checks.sh with
# the packaging suite's helpers: arguments, environment and exit statuses
# pass through, both through FUSE and extracted; a signal ends the program
# and the runtime cleans up, also one that comes before the program starts
# (then it never starts); the trust store's link names the host's bundle; a
# damaged image or a machine without FUSE gets a one-line message;
# --appimage-extract unpacks the whole image, never over an existing
# directory and never through a link the image made.
runtime_bin=$(find "$build/shell/packaging" -maxdepth 1 -name tavro_appimage_runtime -type f)
[ -x "$runtime_bin" ] || fail "no AppImage runtime in $build/shell/packaging"
cases="$work/runtime-cases"
mkdir -p "$cases/app/data" "$cases/tmp"
# AppRun writes what it was given, the file system it runs from and where
# the trust store's link leads, then exits with its first argument, or
# waits when that is "wait", or, given "busy", reads the image again and
# again while children it leaves behind end (each a SIGCHLD to the runtime,
# which adopts them).
cat >"$cases/app/AppRun" <<'EOF'
#!/bin/sh
{ printf '%s\n' "$APPIMAGE" "$APPDIR" "$ARGV0" "$#"; for a in "$@"; do printf '[%s]\n' "$a"; done; cat "$APPDIR/data/note"; } >"$REPORT"
{ stat -f -c %T "$APPDIR"; readlink "$APPDIR/usr/share/host-trust/ca-bundle.crt"; } >"$REPORT.where"
[ "$1" = wait ] && { touch "$REPORT.waiting"; while :; do sleep 0.1; done; }
if [ "$1" = busy ]; then
  i=0
  while [ $i -lt 1000 ]; do
    (true &)
    cat "$APPDIR/data/note" >/dev/null
    i=$((i + 1))
  done
  exit 0
fi
exit "$1"
EOF
chmod 0755 "$cases/app/AppRun"
echo "carried inside" >"$cases/app/data/note"
ln -s data/note "$cases/app/link"
mkdir -p "$cases/app/usr/share/host-trust"
ln -s /etc/ssl/certs/ca-certificates.crt "$cases/app/usr/share/host-trust/ca-bundle.crt"
echo "an authority" >"$cases/ca.pem"
small="$cases/Small.AppImage"
mksquashfs "$cases/app" "$cases/image" -root-owned -noappend -quiet >/dev/null
cp "$runtime_bin" "$small"
printf 'AI\002' | dd of="$small" bs=1 seek=8 conv=notrunc status=none
cat "$cases/image" >>"$small"

step "AppImage runtime: children ending while the program reads the image lose no request"
# On one processor the signals land between the runtime's reads of requests
# and its handling of them, where a runtime that stops its FUSE loop from
# the signal handler loses one, and the program waits for ever.
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
got=0
REPORT="$cases/report" TMPDIR="$cases/tmp" timeout 120 taskset -c "$one_cpu" "$small" busy || got=$?
expect_eq "busy on one processor: status (124: the program hung on the image)" "$got" "0"
cases_left() { [ -z "$(ls -A "$cases/tmp")" ] && ! grep -q " $cases/tmp/" /proc/self/mountinfo; }
cases_left || fail "busy: left behind in TMPDIR or mounted"

step "AppImage runtime: arguments, environment and statuses, mounted and extracted"
for mode in fuse extracted; do
  extract=0
  [ "$mode" = extracted ] && extract=1
  for status in 0 7 101; do
    got=0
    (cd "$cases" && REPORT="$cases/report" TMPDIR="$cases/tmp" APPIMAGE_EXTRACT_AND_RUN=$extract \
      ./Small.AppImage "$status" "two words" "" '$HOME') || got=$?
    expect_eq "$mode: exit status" "$got" "$status"
    mapfile -t report <"$cases/report"
    expect_eq "$mode: APPIMAGE" "${report[0]}" "$small"
    # The mount and the extraction each have their own directory; only the
    # mount is a FUSE file system.
    mapfile -t where <"$cases/report.where"
    if [ "$mode" = fuse ]; then
      case "${report[1]}" in "$cases/tmp/.mount_tavro-"?*) ;; *) fail "$mode: APPDIR is ${report[1]}" ;; esac
      case "${where[0]}" in fuse*) ;; *) fail "$mode: APPDIR is on ${where[0]}, not FUSE" ;; esac
    else
      case "${report[1]}" in "$cases/tmp/.tavro-appimage-"?*) ;; *) fail "$mode: APPDIR is ${report[1]}" ;; esac
      case "${where[0]}" in fuse*) fail "$mode: APPDIR is on FUSE" ;; esac
    fi
    expect_eq "$mode: ARGV0" "${report[2]}" "./Small.AppImage"
    expect_eq "$mode: arguments" "${report[*]:3}" "4 [$status] [two words] [] [\$HOME] carried inside"
    cases_left || fail "$mode: left behind in TMPDIR or mounted"
  done
  for signal in TERM INT HUP; do
    rm -f "$cases/report.waiting"
    REPORT="$cases/report" TMPDIR="$cases/tmp" APPIMAGE_EXTRACT_AND_RUN=$extract "$small" wait &
    runtime_pid=$!
    wait_for 20 test -f "$cases/report.waiting" || fail "$mode: AppRun did not start"
    kill -"$signal" "$runtime_pid"
    got=0
    # (bash's own note of the job's signal stays out of the log)
    { wait "$runtime_pid"; } 2>/dev/null || got=$?
    expect_eq "$mode: status after SIG$signal" "$got" "$((128 + $(kill -l "$signal")))"
    cases_left || fail "$mode: left behind after SIG$signal"
  done
  # The trust store's link: the host's bundle, or the one SSL_CERT_FILE names.
  for trust in "" "$cases/ca.pem"; do
    (REPORT="$cases/report" TMPDIR="$cases/tmp" APPIMAGE_EXTRACT_AND_RUN=$extract SSL_CERT_FILE=$trust "$small" 0) ||
      fail "$mode: run with SSL_CERT_FILE=$trust"
    expect_eq "$mode: trust link with SSL_CERT_FILE=$trust" "$(sed -n 2p "$cases/report.where")" \
      "${trust:-/etc/ssl/certs/ca-certificates.crt}"
  done
done

step "AppImage runtime: a stop signal before the program starts ends the runtime by it, cleaned up"
# strace sends the signal as the runtime enters a system call: making its
# directory (mkdir), mounting (mount, where signals are held), unpacking
# (openat, write), the moment before and at the fork (prctl, clone).
for moment in fuse:mkdir fuse:mount fuse:prctl fuse:clone extracted:mkdir extracted:openat:when=4 \
  extracted:write:when=2 extracted:prctl extracted:clone; do
  mode=${moment%%:*} call=${moment#*:}
  syscall=${call%%:*} when=${call#"$syscall"}
  for signal in TERM INT HUP; do
    rm -f "$cases/report"
    got=0
    # (bash's own note of the signal stays out of the log)
    { REPORT="$cases/report" TMPDIR="$cases/tmp" APPIMAGE_EXTRACT_AND_RUN=$([ "$mode" = extracted ] && echo 1 || echo 0) \
      strace -qq -o /dev/null -e trace="$syscall" -e inject="$syscall:signal=$signal$when" "$small" 0 \
      2>"$cases/early.err"; } 2>/dev/null || got=$?
    expect_eq "SIG$signal at $mode $call: status" "$got" "$((128 + $(kill -l "$signal")))"
    [ ! -e "$cases/report" ] || fail "SIG$signal at $mode $call: AppRun ran"
    [ ! -s "$cases/early.err" ] || fail "SIG$signal at $mode $call: $(cat "$cases/early.err")"
    cases_left || fail "SIG$signal at $mode $call: left behind: $(ls -A "$cases/tmp")"
  done
done
# The option is the runtime's: the program sees only what follows it.
got=0
(REPORT="$cases/report" TMPDIR="$cases/tmp" "$small" --appimage-extract-and-run 3 x) || got=$?
expect_eq "--appimage-extract-and-run status" "$got" "3"
expect_eq "--appimage-extract-and-run arguments" "$(sed -n 4,6p "$cases/report" | tr '\n' ' ')" "2 [3] [x] "
cases_left || fail "--appimage-extract-and-run left something behind"

step "AppImage runtime: without FUSE it says so in one line and runs extracted"
# /dev/fuse made unusable in a private mount namespace.
got=0
unshare --mount --propagation private sh -c 'mount --bind /dev/null /dev/fuse && exec "$@"' sh \
  env REPORT="$cases/report" TMPDIR="$cases/tmp" "$small" 5 2>"$cases/nofuse.err" || got=$?
expect_eq "status without FUSE" "$got" "5"
expect_eq "lines on standard error without FUSE" "$(wc -l <"$cases/nofuse.err")" "1"
grep -q "FUSE is not available" "$cases/nofuse.err" || fail "no word about FUSE: $(cat "$cases/nofuse.err")"
cases_left || fail "running without FUSE left something behind"

step "AppImage runtime: --appimage-extract, and a damaged image"
(cd "$cases/tmp" && "$small" --appimage-extract) || fail "--appimage-extract"
diff -r --no-dereference "$cases/app" "$cases/tmp/squashfs-root" || fail "--appimage-extract differs from the image's source"
got=0
(cd "$cases/tmp" && "$small" --appimage-extract 2>"$cases/again.err") || got=$?
expect_eq "--appimage-extract over an existing squashfs-root" "$got" "1"
expect_eq "squashfs-root untouched" "$(cat "$cases/tmp/squashfs-root/data/note")" "carried inside"
rm -rf "$cases/tmp/squashfs-root"
# An image whose link "x" is followed by an entry named "x/evil": the name
# is patched into an uncompressed image, as a crafted one would have it.
mkdir -p "$cases/crafted/src" "$cases/outside"
ln -s "$cases/outside" "$cases/crafted/src/x"
echo "from the image" >"$cases/crafted/src/xaevil"
mksquashfs "$cases/crafted/src" "$cases/crafted/image" -root-owned -noappend -noI -noD -noF -noX -quiet >/dev/null
python3 - "$cases/crafted/image" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
assert data.count(b"xaevil") == 1, "the name must occur once in the uncompressed image"
open(sys.argv[1], "wb").write(data.replace(b"xaevil", b"x/evil"))
EOF
cp "$runtime_bin" "$cases/Crafted.AppImage"
printf 'AI\002' | dd of="$cases/Crafted.AppImage" bs=1 seek=8 conv=notrunc status=none
cat "$cases/crafted/image" >>"$cases/Crafted.AppImage"
for how in --appimage-extract --appimage-extract-and-run; do
  got=0
  (cd "$cases/tmp" && TMPDIR="$cases/tmp" REPORT="$cases/report" "$cases/Crafted.AppImage" $how 0 2>"$cases/crafted.err") || got=$?
  [ "$got" -ne 0 ] || fail "a crafted image extracted through its own link ($how)"
  grep -q "symbolic link" "$cases/crafted.err" || fail "no word about the link ($how): $(cat "$cases/crafted.err")"
  [ -z "$(ls -A "$cases/outside")" ] || fail "extraction wrote through the image's link ($how): $(ls -A "$cases/outside")"
  cases_left || fail "a crafted image left something behind ($how): $(ls -A "$cases/tmp")"
done
# The superblock stays; the tables it points to are cut off.
head -c $(($(stat -c %s "$runtime_bin") + 200)) "$small" >"$cases/Damaged.AppImage"
chmod 0755 "$cases/Damaged.AppImage"
for how in "" --appimage-extract-and-run --appimage-extract; do
  got=0
  # shellcheck disable=SC2086 # an empty option is no option
  (cd "$cases/tmp" && TMPDIR="$cases/tmp" REPORT="$cases/report" "$cases/Damaged.AppImage" $how 0 2>"$cases/damaged.err") || got=$?
  [ "$got" -ne 0 ] || fail "a damaged image ran ($how)"
  [ "$(wc -l <"$cases/damaged.err")" -ge 1 ] || fail "a damaged image gives no message ($how)"
  cases_left || fail "a damaged image left something behind ($how): $(ls -A "$cases/tmp")"
done
