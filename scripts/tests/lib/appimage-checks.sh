# The AppImage, sourced by 60-packaging.sh once the .deb is installed, with
# that suite's helpers (fail, step, wait_for, expect_eq, visible_windows,
# window_pid, close_window, window_gone, rendered), its work and build
# directories, and its Xvfb display, window manager and session bus.
# Tries the runtime on a small image (appimage-runtime-cases.sh), checks the
# file from outside, then runs it on this machine through FUSE and by
# extracting it, and then in a bare Debian root without GTK or
# WebKitGTK (appimage-root-journey.sh).

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
appimage="$build/$package-0.1.0-x86_64.AppImage"
appimage_checks_started=$SECONDS
# FUSE as root here, the bare root's debootstrap, namespaces and chroot.
[ "$(id -u)" -eq 0 ] || fail "the AppImage checks need root"

source "$root/scripts/tests/lib/appimage-runtime-cases.sh"

step "AppImage: cpack -G External"
rm -f "$build"/*.AppImage
made_at=$SECONDS
(cd "$build" && cpack -G External >"$work/cpack-appimage.log" 2>&1) || { cat "$work/cpack-appimage.log"; fail "cpack External"; }
[ -x "$appimage" ] || fail "no executable $appimage: $(ls "$build")"
echo "  $(basename "$appimage"): $(stat -c %s "$appimage") bytes, made in $((SECONDS - made_at)) s"

# ----------------------------------------------------------- from outside
step "AppImage: magic and image offset"
expect_eq "bytes 8 to 10" "$(od -An -tx1 -j8 -N3 "$appimage" | tr -d ' ')" "414902"
elf_header() { readelf -h "$appimage" | awk -F: -v k="$1" '$1 ~ k {print $2 + 0}'; }
offset=$(($(elf_header 'Start of section headers') + $(elf_header 'Number of section headers') * $(elf_header 'Size of section headers')))
expect_eq "SquashFS magic at the end of the ELF" "$(tail -c +$((offset + 1)) "$appimage" | head -c 4)" "hsqs"
expect_eq "the runtime's own offset" "$("$appimage" --appimage-offset)" "$offset"

step "AppImage: contents"
unsquashfs -o "$offset" -l "$appimage" | sed -n 's|^squashfs-root/||p' >"$work/appimage.list"
for path in AppRun .DirIcon "$app_id.desktop" "$app_id.png" usr/bin/tavro-finance \
  "usr/share/applications/$app_id.desktop" "usr/share/metainfo/$app_id.metainfo.xml" \
  "usr/share/icons/hicolor/512x512/apps/$app_id.png" "usr/lib/$multiarch/libwebkit2gtk-4.1.so.0" \
  "usr/lib/$multiarch/webkit2gtk-4.1/WebKitWebProcess" "usr/lib/$multiarch/webkit2gtk-4.1/WebKitNetworkProcess" \
  "usr/lib/$multiarch/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so" \
  "usr/lib/$multiarch/gio/modules/libgiognutls.so" "usr/lib/$multiarch/libtss2-tcti-device.so.0" "usr/lib/$multiarch/gdk-pixbuf-2.0/2.10.0/loaders.cache" \
  usr/share/glib-2.0/schemas/gschemas.compiled; do
  grep -qxF "$path" "$work/appimage.list" || fail "unsquashfs -l does not list $path"
done
appdir="$work/appimage-root"
unsquashfs -q -n -o "$offset" -d "$appdir" "$appimage" >/dev/null || fail "unsquashfs cannot unpack the image"
validate_out=$(desktop-file-validate "$appdir/$app_id.desktop" 2>&1) || fail "desktop-file-validate: $validate_out"
[ -z "$validate_out" ] || fail "desktop-file-validate has remarks: $validate_out"
appstreamcli validate --no-net "$appdir/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appimage-validate.log" 2>&1 ||
  { cat "$work/appimage-validate.log"; fail "appstreamcli validate on the AppImage's metainfo"; }
appstreamcli validate-tree --no-net "$appdir" >"$work/appimage-validate-tree.log" 2>&1 ||
  { cat "$work/appimage-validate-tree.log"; fail "appstreamcli validate-tree on the AppImage"; }
cmp -s "$appdir/$app_id.desktop" "$desktop_file" || fail "the AppImage's desktop entry differs from the package's"
cmp -s "$appdir/$app_id.png" "$root/frontend/public/icon-512.png" || fail "the AppImage's icon is not icon-512.png"
expect_eq ".DirIcon" "$(readlink "$appdir/.DirIcon")" "$app_id.png"
cmp -s "$appdir/usr/bin/tavro-finance" "$work/deb-root/usr/bin/tavro-finance" || fail "the AppImage's executable differs from the .deb's"

step "AppImage: every ELF finds its libraries in the image or on the exclusion list"
patterns=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/shell/packaging/appimage/excluded-libraries.txt")
excluded() {
  local pattern
  for pattern in $patterns; do
    # shellcheck disable=SC2053 # the patterns are globs
    [[ "$1" == $pattern ]] && return 0
  done
  return 1
}
bundled="$appdir/usr/lib/$multiarch"
elves=0
while read -r file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  elves=$((elves + 1))
  name=${file#"$appdir"/}
  # What the dynamic section asks for ...
  while read -r soname; do
    [ -f "$bundled/$soname" ] || excluded "$soname" || fail "$name needs $soname, which is neither in the image nor excluded"
  done < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  # ... which symbol versions of the host's glibc and libstdc++ ...
  objdump -p "$file" | awk -v f="$name" '/^Version References:/ {refs = 1; next} /^$/ {refs = 0}
    refs && $NF ~ /^(GLIBC|GLIBCXX)_[0-9.]+$/ {print $NF, f}' >>"$work/appimage-versions"
  # ... and where the loader finds all of it with AppRun's library path.
  LD_LIBRARY_PATH="$bundled" ldd "$file" 2>/dev/null | while read -r soname arrow path _; do
    [ "$arrow" = "=>" ] || continue
    [ "$path" != not ] || fail "$name: $soname not found"
    case "$path" in "$appdir"/*) ;; *) excluded "$soname" || fail "$name: $soname resolves outside the image ($path)" ;; esac
  done
done < <(find "$appdir" -type f)
((elves > 50)) || fail "only $elves ELF files in the image"
for file in "$bundled"/*.so*; do
  ! excluded "$(basename "$file")" || fail "the image carries $(basename "$file"), which the host must provide"
done
echo "  $elves ELF files, $(find "$bundled" -maxdepth 1 -name '*.so*' | wc -l) bundled libraries"

step "AppImage: the glibc and libstdc++ the image needs, against what it states"
floor_file="$root/shell/packaging/appimage/host-floor.cmake"
stated() { sed -n "s/^set($1 \\(.*\\))$/\\1/p" "$floor_file"; }
glibc_floor=$(stated TAVRO_APPIMAGE_GLIBC_FLOOR) gcc_floor=$(stated TAVRO_APPIMAGE_GCC_FLOOR)
glibcxx_floor=$(stated TAVRO_APPIMAGE_GLIBCXX_FLOOR)
[ -n "$glibc_floor" ] && [ -n "$gcc_floor" ] && [ -n "$glibcxx_floor" ] || fail "no floor stated in $floor_file"
# The newest version of each that some ELF needs, and which ELF.
newest() {
  grep "^$1_[0-9]" "$work/appimage-versions" | sed "s/^$1_//" | sort -t. -k1,1n -k2,2n -k3,3n | tail -1
}
read -r found_glibc glibc_user < <(newest GLIBC)
read -r found_glibcxx glibcxx_user < <(newest GLIBCXX)
echo "  the image needs glibc $found_glibc ($glibc_user) and GLIBCXX $found_glibcxx ($glibcxx_user);" \
  "it states glibc $glibc_floor and GCC $gcc_floor (GLIBCXX $glibcxx_floor)"
# Newer than stated fails; so does a stated floor that nothing needs, which
# would promise less reach than the image has.
version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -t. -k1,1n -k2,2n -k3,3n | head -1)" = "$1" ]; }
version_le "$found_glibc" "$glibc_floor" || fail "$glibc_user needs glibc $found_glibc, newer than the stated $glibc_floor"
version_le "$found_glibcxx" "$glibcxx_floor" ||
  fail "$glibcxx_user needs GLIBCXX $found_glibcxx, newer than the stated $glibcxx_floor (GCC $gcc_floor)"
expect_eq "the stated glibc floor is the one the image needs" "$found_glibc" "$glibc_floor"
# The texts say the same.
"$appimage" --appimage-help | grep -qF "glibc $glibc_floor or newer, and the libstdc++ and libgcc_s of GCC $gcc_floor or newer" ||
  fail "--appimage-help does not state glibc $glibc_floor and GCC $gcc_floor"
grep -qF "glibc $glibc_floor" "$root/README.md" || fail "README.md does not state glibc $glibc_floor"
grep -qF "GCC $gcc_floor" "$root/README.md" || fail "README.md does not state GCC $gcc_floor's libstdc++"
# The engine runs its helpers from the image, never the host's.
grep -c -a -F "/usr/lib/$multiarch/webkit2gtk-4.1" "$bundled/libwebkit2gtk-4.1.so.0" >/dev/null &&
  fail "the bundled WebKitGTK still names the host's helper directory"
grep -q -a -F "tmp//lib/$multiarch/webkit2gtk-4.1/injected-bundle/" "$bundled/libwebkit2gtk-4.1.so.0" ||
  fail "the bundled WebKitGTK does not name the image's injected bundle"
[ "$(readlink "$appdir/usr/tmp")" = . ] || fail "usr/tmp in the image is not a link to usr/ itself"

# ------------------------------------------------------ on this machine
step "AppImage: runs here through FUSE and extracted, passes statuses through, leaves nothing behind"
apptmp="$work/appimage-tmp"
mkdir -p "$apptmp"
# Whatever the runtime mounts or unpacks lands under $apptmp.
left_behind() {
  local mounted
  mounted=$(awk -v d="$apptmp/" 'index($5, d) == 1 {print $5}' /proc/self/mountinfo)
  [ -z "$mounted" ] || { echo "still mounted: $mounted"; return 0; }
  [ -z "$(ls -A "$apptmp")" ] || { echo "left in TMPDIR: $(ls -A "$apptmp")"; return 0; }
  return 1
}
# The window of a process whose executable lies in $apptmp, i.e. the
# program inside the image.
image_window() {
  local w
  for w in $(visible_windows); do
    case "$(readlink -f "/proc/$(window_pid "$w")/exe")" in "$apptmp"/*) echo "$w"; return 0 ;; esac
  done
  return 1
}
# Waiting for the window stops early when the runtime has ended.
image_window_or_end() { image_window || ! kill -0 "$runtime_pid" 2>/dev/null; }
# What there is to see when no window came: whether the runtime still runs,
# what it and the program wrote, the processes below it, who holds the
# application's name on the bus, and which windows there are.
no_window_report() {
  local pid=$1
  echo "  the runtime $(kill -0 "$pid" 2>/dev/null && echo "still runs" || echo "has ended")"
  echo "  its standard output: $(cat "$work/appimage.out")"
  echo "  its standard error: $(cat "$work/appimage.err")"
  ps -e -o pid,ppid,stat,wchan:24,etimes,args | awk 'NR == 1 || /tavro|WebKit|bwrap|dbus-proxy/' | sed 's/^/    /' | head -40
  echo "  owner of $app_id on the bus: $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:"$app_id" 2>&1 | tail -1)"
  local w
  for w in $(visible_windows); do echo "  window $w of pid $(window_pid "$w"): $(readlink -f "/proc/$(window_pid "$w")/exe")"; done
}
# Ends a run by closing its window or with SIGTERM to the runtime, and
# expects the runtime's exit status.
end_runtime() {
  local label=$1 window=$2 runtime_pid=$3 how=$4 expected=$5 status=0
  case $how in
    close) close_window "$window" ;;
    TERM) kill -TERM "$runtime_pid" ;;
  esac
  wait_for 30 sh -c "! kill -0 $runtime_pid 2>/dev/null" || fail "$label: the runtime still runs after $how"
  wait "$runtime_pid" || status=$?
  expect_eq "$label: status after $how" "$status" "$expected"
}
# Starts the AppImage, waits for its rendered window, checks that the
# engine's helpers run from the image, then ends it with $2 (close or TERM)
# and expects status $3.
# The engine's web process below $1, whose parent is bwrap (/proc's parent
# links; none of these names holds a space).
sandboxed_web_process() {
  local pid up parent
  for pid in $(pgrep -x WebKitWebProces); do
    parent=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null) || continue
    up=$parent
    while [ "${up:-0}" -gt 1 ]; do
      if [ "$up" = "$1" ]; then
        [ "$(cat "/proc/$parent/comm" 2>/dev/null)" = bwrap ] || return 1
        echo "$pid"
        return 0
      fi
      up=$(awk '{print $4}' "/proc/$up/stat" 2>/dev/null)
    done
  done
  return 1
}
appimage_window_run() {
  local mode=$1 how=$2 expected=$3 runtime_pid window helper
  local -a env=(TMPDIR="$apptmp")
  [ "$mode" = extracted ] && env+=(APPIMAGE_EXTRACT_AND_RUN=1)
  env "${env[@]}" "$appimage" >"$work/appimage.out" 2>"$work/appimage.err" &
  runtime_pid=$!
  pids+=("$runtime_pid")
  wait_for 90 image_window_or_end >/dev/null || true
  image_window >/dev/null || { no_window_report "$runtime_pid"; fail "$mode: no window from the image"; }
  window=$(image_window)
  read -r wx wy ww wh < <(xdotool getwindowgeometry --shell "$window" | awk -F= '
    /^X=/ {x=$2} /^Y=/ {y=$2} /^WIDTH=/ {w=$2} /^HEIGHT=/ {h=$2} END {print x, y, w, h}')
  wait_for 60 rendered || fail "$mode: the window shows no rendered page"
  cp "$work/shot.png" "$build/appimage-$mode-window.png"
  # The mount and the extraction each have their own directory, and only
  # the mount is a FUSE file system: the fallback cannot pass for the mount.
  local image_dir=.tavro-appimage-
  [ "$mode" = fuse ] && image_dir=.mount_tavro-
  for helper in tavro-finance WebKitWebProcess WebKitNetworkProcess; do
    local helper_pid
    if [ "$helper" = tavro-finance ]; then
      helper_pid=$(window_pid "$window")
    elif [ "$helper" = WebKitWebProcess ]; then
      # The page's process runs in bubblewrap: bwrap is the program's child
      # and the web process below it.
      helper_pid=$(sandboxed_web_process "$(window_pid "$window")") || fail "$mode: no web process in bubblewrap under the program"
    else
      helper_pid=$(pgrep -P "$(window_pid "$window")" -f "$helper" | head -1) || fail "$mode: no $helper under the program"
    fi
    case "$(readlink -f "/proc/$helper_pid/exe")" in
      "$apptmp/$image_dir"?*/*) ;;
      *) fail "$mode: $helper runs from $(readlink -f "/proc/$helper_pid/exe"), not from the image's ${image_dir}* directory" ;;
    esac
  done
  local on_fuse=0
  awk -v d="$apptmp/$image_dir" 'index($5, d) == 1 && $0 ~ / - fuse/ {found = 1} END {exit !found}' /proc/self/mountinfo &&
    on_fuse=1
  expect_eq "$mode: the image directory is a FUSE mount" "$on_fuse" "$([ "$mode" = fuse ] && echo 1 || echo 0)"
  end_runtime "$mode" "$window" "$runtime_pid" "$how" "$expected"
  ! left_behind || fail "$mode: after $how: $(left_behind)"
}
# Closing gives 0; SIGTERM ends the program by that signal, and the runtime
# ends by it too once it has cleaned up (128 + 15 in the shell).
for mode in fuse extracted; do
  for run in "close 0" "TERM 143"; do
    # shellcheck disable=SC2086 # two words
    appimage_window_run "$mode" $run
  done
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$apptmp" \
    APPIMAGE_EXTRACT_AND_RUN=$([ "$mode" = extracted ] && echo 1 || echo 0) "$appimage" 2>"$work/nodisplay.err" || status=$?
  expect_eq "$mode: status without a display" "$status" "101"
  ! left_behind || fail "$mode: without a display: $(left_behind)"
done
# The real image stopped before its program starts: while it is mounted,
# halfway through unpacking its 100 MB, and at the fork. No window may come.
for moment in fuse:mount fuse:clone extracted:openat:when=400 extracted:clone; do
  mode=${moment%%:*} call=${moment#*:}
  syscall=${call%%:*} when=${call#"$syscall"}
  for signal in TERM INT HUP; do
    status=0
    { env TMPDIR="$apptmp" APPIMAGE_EXTRACT_AND_RUN=$([ "$mode" = extracted ] && echo 1 || echo 0) \
      strace -qq -o /dev/null -e trace="$syscall" -e inject="$syscall:signal=$signal$when" "$appimage" \
      2>"$work/early.err"; } 2>/dev/null || status=$?
    expect_eq "$mode: status after SIG$signal at $call" "$status" "$((128 + $(kill -l "$signal")))"
    [ ! -s "$work/early.err" ] || fail "$mode: SIG$signal at $call: $(cat "$work/early.err")"
    [ -z "$(image_window)" ] || fail "$mode: a window came after SIG$signal at $call"
    ! left_behind || fail "$mode: after SIG$signal at $call: $(left_behind)"
  done
done
# --appimage-extract-and-run passes the rest of the command line on.
status=0
env -u DISPLAY TMPDIR="$apptmp" "$appimage" --appimage-extract-and-run 2>/dev/null || status=$?
expect_eq "status without a display, --appimage-extract-and-run" "$status" "101"
(cd "$work" && "$appimage" --appimage-extract >/dev/null) || fail "--appimage-extract"
diff -r --no-dereference "$appdir" "$work/squashfs-root" >/dev/null || fail "--appimage-extract differs from unsquashfs"

source "$root/scripts/tests/lib/appimage-root-journey.sh"
echo "  the AppImage checks took $((SECONDS - appimage_checks_started)) s"
