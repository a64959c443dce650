#!/usr/bin/env bash
# The Debian package of the build tree given as $1 (CPack, as scripts/package
# makes it, without a second build; $2 names the tree's sanitizer, if any):
# its name, files and dependencies, lintian without errors; then installed
# with dpkg into a throwaway root, the installed headless and desktop programs
# started (the desktop one on a private Xvfb), the installed desktop entry and
# AppStream file validated, the package purged, and nothing of it left.
# Exit status 77: skipped.
set -euo pipefail
build=$(cd "$1" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ -z "${2:-}" ] || skip "this is a build with the $2 sanitizer, not what a package ships"
[ "$(id -u)" -eq 0 ] || skip "dpkg installs only as root (run the tests as root, as CI does)"
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-checkbuilddeps lintian desktop-file-validate \
  appstreamcli Xvfb xwininfo python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh --test installs it)"
done

work=$(mktemp -d /tmp/tvf-package-XXXXXX)
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# --- The package --------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1; then
  cat "$work/cpack.txt" >&2
  fail "cpack could not make the package"
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work/out/tovinfenn_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents.txt"
expected=(
  /usr/bin/tovinfenn /usr/bin/tovinfenn-headless /usr/bin/tovinfenn-helper /usr/bin/tovinfenn-media
  /usr/share/tovinfenn/ui/main.html /usr/share/tovinfenn/ui/js/boot.js
  /usr/share/tovinfenn/images/StatusIcon.svg
  /usr/share/applications/com.halvorn.TovinFenn.desktop
  /usr/share/metainfo/com.halvorn.TovinFenn.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/com.halvorn.TovinFenn.svg
  /usr/share/man/man1/tovinfenn.1.gz
  /usr/share/doc/tovinfenn/copyright /usr/share/doc/tovinfenn/changelog.gz
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/com.halvorn.TovinFenn.png")
done
for file in "${expected[@]}"; do
  grep -qxF "$file" "$work/contents.txt" || fail "$file is not in the package"
done
if grep -v '^/usr/' "$work/contents.txt" | grep -qv '^/$'; then
  fail "files outside /usr: $(grep -v '^/usr/' "$work/contents.txt" | tr '\n' ' ')"
fi

# The dependencies come from the binaries, and this machine (which runs the
# build) has them all.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libtorrent-rasterbar libwebkit2gtk-4.1 libgtk-3 libc6 glib-networking; do
  [[ "$depends" == *"$library"* ]] || fail "Depends names no $library"
done
printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$work/control"
dpkg-checkbuilddeps -d "$depends" "$work/control" || fail "a dependency is not installed here"

lintian --fail-on error --display-level '>=warning' "$deb" >"$work/lintian.txt" 2>&1 ||
  { cat "$work/lintian.txt" >&2; fail "lintian reports an error"; }
echo "lintian:"
cat "$work/lintian.txt"

# --- Installed into a throwaway root --------------------------------------------
# The root holds this package alone: its libraries are this machine's
# (checked above), so dpkg is told not to look for them there.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-depends -i "$deb" >"$work/dpkg.txt" 2>&1 ||
  { cat "$work/dpkg.txt" >&2; fail "dpkg could not install the package"; }

entry="$root/usr/share/applications/com.halvorn.TovinFenn.desktop"
grep -qxF 'Exec="/usr/bin/tovinfenn" %U' "$entry" || fail "the entry's Exec: $(grep ^Exec= "$entry")"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses $entry"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.halvorn.TovinFenn.metainfo.xml" ||
  fail "appstreamcli refuses the AppStream file"
python3 - "$root/usr/share/icons/hicolor" <<'PY' || fail "an icon's size is not its folder's"
import struct, sys, pathlib
for png in sorted(pathlib.Path(sys.argv[1]).glob("*x*/apps/com.halvorn.TovinFenn.png")):
    head = png.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n", png
    width, height = struct.unpack(">II", head[16:24])
    assert f"{width}x{height}" == png.parent.parent.name, png
PY
zcat "$root/usr/share/man/man1/tovinfenn.1.gz" | grep -q '^\.SH OPTIONS' || fail "no manual page"

# A private home on loopback only for each program.
new_home() {
  mkdir -p "$work/$1/.config/tovinfenn"
  echo '{"DHTRouters": [], "bindToInterface": "127.0.0.1", "listenPort": 0,
    "shouldSetDefaultApp": false, "enableSystemTray": false}' >"$work/$1/.config/tovinfenn/preferences.json"
  run_env=(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY -u DISPLAY
    HOME="$work/$1" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent)
}
new_home headless-home

# The headless program: standard input closed at once is the quit request;
# standard output holds JSON lines alone.
status=0
"${run_env[@]}" timeout 120 "$root/usr/bin/tovinfenn" --headless </dev/null \
  >"$work/headless.out" 2>"$work/headless.err" || status=$?
[ "$status" -eq 0 ] ||
  { cat "$work/headless.err" >&2; fail "the installed headless program ended with $status"; }
grep -qxF '{"shell":"ready"}' "$work/headless.out" || fail "the headless program never said ready"
python3 -c 'import json, sys; [json.loads(l) for l in open(sys.argv[1])]' "$work/headless.out" ||
  fail "standard output of the headless program holds more than JSON lines"
"$root/usr/bin/tovinfenn" --version | grep -qF "TovinFenn $version " || fail "--version"

# The desktop program on a private display: it loads the installed page
# (the saved downloads are then loaded, which the preferences record), shows
# its window, and quits in order on SIGTERM.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display.txt" >"$work/xvfb.txt" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do
  grep -q '^[0-9]' "$work/display.txt" && break
  sleep 0.1
done
display=$(head -n1 "$work/display.txt")
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.txt")"
new_home desktop-home
prefs="$work/desktop-home/.config/tovinfenn/preferences.json"
"${run_env[@]}" DISPLAY=":$display" "$root/usr/bin/tovinfenn" >"$work/desktop.txt" 2>&1 &
program_pid=$!
for _ in $(seq 1 1800); do
  grep -q migratedTorrentsJson "$prefs" && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q migratedTorrentsJson "$prefs" ||
  { cat "$work/desktop.txt" >&2; fail "the installed desktop program did not start"; }
for _ in $(seq 1 900); do
  DISPLAY=":$display" xwininfo -root -tree >"$work/windows.txt" 2>&1 || true
  grep -q '("com.halvorn.TovinFenn" "com.halvorn.TovinFenn")  [0-9]\{3,\}x' "$work/windows.txt" && break
  sleep 0.1
done
grep -q '("com.halvorn.TovinFenn" "com.halvorn.TovinFenn")  [0-9]\{3,\}x' "$work/windows.txt" ||
  fail "no window of the installed desktop program: $(cat "$work/windows.txt")"
kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
program_pid=""
[ "$status" -eq 0 ] || { cat "$work/desktop.txt" >&2; fail "the desktop program ended with $status"; }

# --- Removed ----------------------------------------------------------------------
dpkg --root="$root" --log=/dev/null --purge tovinfenn >"$work/dpkg.txt" 2>&1 ||
  { cat "$work/dpkg.txt" >&2; fail "dpkg could not remove the package"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
  -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left after removal: $left"
if grep -rl tovinfenn "$root/var/lib/dpkg" --exclude='*-old'; then
  fail "dpkg still knows the package"
fi
echo "installed, ran and removed cleanly"
