#!/usr/bin/env bash
# Installs the built program into a temporary folder and checks what a desktop sees of it:
# the installed files, the desktop entry and AppStream data (their validators), an installed
# program's first start (default agents, stylesheet and tray icon from the data folder, the
# window's WM_CLASS against the desktop entry) and the Debian package built by cpack.
# Usage: install_check.sh <build folder> <source folder> <install prefix> <application id>
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) prefix=$3 id=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install into a staging folder"
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
root="$work/stage$prefix"

echo "== installed files"
expected=(
  bin/velmora
  share/velmora/ui/ui.css
  share/velmora/ui/ui-dark.css
  share/velmora/ui/velmora-light.xml
  share/velmora/ui/velmora-dark.xml
  share/velmora/neuron.ico
  "share/applications/$id.desktop"
  "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$id.svg"
)
for size in 16 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png")
done
agents=()
for f in "$source"/default_agents/*; do
  agents+=("$(basename "$f")")
  expected+=("share/velmora/default_agents/$(basename "$f")")
done
[ ${#agents[@]} -gt 0 ] || fail "no default agents in $source/default_agents"
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "missing $prefix/$f"
done
[ -x "$root/bin/velmora" ] || fail "bin/velmora is not executable"
for size in 16 32 48 64 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$id.png"
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done
echo "all ${#expected[@]} files present"

echo "== desktop-file-validate"
desktop="$root/share/applications/$id.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's Icon is not $id"
grep -qx "Exec=velmora" "$desktop" || fail "the desktop entry's Exec is not velmora"
echo "== appstreamcli validate --no-net"
metainfo="$root/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"

echo "== first start of a copy of the installed program"
cp -a "$root" "$work/copy"
[ ! -e "$work/copy/bin/default_agents" ] || fail "default_agents beside the installed program"
mkdir -p "$work/config" "$work/cache" "$work/data" "$work/state" "$work/run"
wmclass=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$wmclass" ] || fail "the desktop entry has no StartupWMClass"
export WORK="$work" WMCLASS="$wmclass" AGENTS="${agents[*]}" PROGRAM="$work/copy/bin/velmora"
# The program runs in an empty folder so that nothing is found from the working folder.
(cd "$work/run" && xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" XDG_DATA_HOME="$WORK/data" \
    XDG_STATE_HOME="$WORK/state" "$PROGRAM" \
    >"$WORK/out.txt" 2>&1 &
  pid=$!
  seeded=0
  for _ in $(seq 1 300); do
    seeded=1
    for a in $AGENTS; do [ -f "$WORK/data/velmora/agents/$a" ] || seeded=0; done
    window=$(xdotool search --onlyvisible --classname VELMORA 2>/dev/null | head -n 1 || true)
    if [ "$seeded" = 1 ] && [ -n "$window" ] && [ -n "$(ls -A "$WORK/cache/velmora/tray" 2>/dev/null)" ]; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early"; cat "$WORK/out.txt"; exit 1; }
    sleep 0.2
  done
  xprop -id "$window" WM_CLASS >"$WORK/wmclass.txt" 2>&1 || true
  kill "$pid"; wait "$pid" || true
  [ "$seeded" = 1 ] || { echo "the agents were not seeded:"; ls -la "$WORK/data/velmora/agents" || true; cat "$WORK/out.txt"; exit 1; }
  [ -n "$window" ] || { echo "no window of class VELMORA"; cat "$WORK/out.txt"; exit 1; }
') || fail "the installed program's first start"
echo "seeded: $(cd "$work/data/velmora/agents" && ls | tr '\n' ' ')"
# The user's agents and conversations go under the data folder, the log under the state
# folder; the cache folder holds only what can be made again (the tray icon's picture).
[ -d "$work/data/velmora/db" ] || fail "no conversations folder under XDG_DATA_HOME"
[ -d "$work/state/velmora/logs" ] || fail "no log folder under XDG_STATE_HOME"
for gone in agents db logs; do
  [ ! -e "$work/cache/velmora/$gone" ] || fail "$gone under the cache folder"
done
cat "$work/wmclass.txt"
grep -q "\"$wmclass\"\$" "$work/wmclass.txt" || fail "WM_CLASS does not end in StartupWMClass $wmclass"
grep -q "= \"$id\"," "$work/wmclass.txt" || fail "WM_CLASS instance name is not $id"
# A stylesheet or icon file the program could not read is reported on its output.
if grep -E "ui\.css|neuron\.ico" "$work/out.txt"; then fail "stylesheet or tray icon not found"; fi
[ -n "$(ls -A "$work/cache/velmora/tray")" ] || fail "the tray icon has no picture"

echo "== Debian package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null) ||
  fail "cpack -G DEB"
deb=$(ls "$work"/package/*.deb)
dpkg-deb -c "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for need in libgtkmm-3.0 libcurl libayatana-appindicator3 libsecret-1 libsqlite3 libmd4c \
  libxtst libgtksourceview-4 libpoppler-glib libgdk-pixbuf webp-pixbuf-loader xdotool; do
  grep -q "$need" <<<"$depends" || fail "Depends lacks $need"
done
# Versions older than these build the package but fail at run time: libcurl before 7.85 cannot
# limit transfers to web addresses, SQLite before 3.24 cannot run the store's statements.
for need in "libcurl4 (>= 7.85)" "libsqlite3-0 (>= 3.24)"; do
  grep -qF "$need" <<<"$depends" || fail "Depends lacks $need"
done
contents=$(dpkg-deb -c "$deb")
for f in bin/velmora "share/applications/$id.desktop" share/velmora/default_agents/assistant.json; do
  grep -q "\.$prefix/$f\$" <<<"$contents" || fail "the package lacks $prefix/$f"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
echo "install check passed"
