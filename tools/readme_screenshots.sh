#!/usr/bin/env bash
# Takes the README's screenshots of the listing and of an answered page, light and dark:
# docs/listing.png, docs/listing-dark.png, docs/agent_page.png, docs/agent_page-dark.png.
# The program from build/ runs under its own Xvfb with openbox, with per-user folders in a
# temporary folder and the tests' scripted service on 127.0.0.1; the dark ones under
# GTK_THEME=Adwaita:dark. Needs xvfb-run, openbox, xdotool, wmctrl and ImageMagick.
# Run from the repository after building: bash tools/readme_screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
[ -x "$build/velmora" ] && [ -x "$build/tests/velmora_fake_service_main" ] ||
  { echo "build velmora and velmora_fake_service_main in $build first" >&2; exit 1; }

# One run: variant ("" or "-dark"), then the GTK_THEME it runs under.
shoot() {
  local variant=$1 theme=$2 root
  root=$(mktemp -d)
  mkdir -p "$root/config/velmora"
  cat > "$root/script.json" <<'JSON'
{"replies": [["Velmora is a desktop assistant ", "that hosts AI agents. ", "Pick one, ask, and watch ",
              "the answer stream in."],
             ["What can agents do?\n", "How do rules work?\n", "Can I add my own agent?"]],
 "default": ["ok"]}
JSON
  "$build/tests/velmora_fake_service_main" "$root/requests.json" "$root/script.json" \
    > "$root/service.txt" 2>&1 &
  local service=$!
  for _ in $(seq 100); do grep -q PORT "$root/service.txt" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$root/service.txt")
  printf '{"OpenAiApiKey": "sk-screenshot", "OpenAiBaseUrl": "http://127.0.0.1:%s/v1"}\n' \
    "$port" > "$root/config/velmora/settings.json"
  ROOT=$root BUILD_DIR=$build VARIANT=$variant THEME=$theme OUT=$PWD/docs \
    xvfb-run -a -s "-screen 0 800x700x24" bash -c '
      openbox --sm-disable >/dev/null 2>&1 & wm=$!
      for _ in $(seq 50); do wmctrl -m 2>/dev/null | grep -q Openbox && break; sleep 0.1; done
      GTK_THEME=$THEME XDG_CONFIG_HOME=$ROOT/config XDG_CACHE_HOME=$ROOT/cache HOME=$ROOT \
        DBUS_SESSION_BUS_ADDRESS=unix:path=$ROOT/no-bus "$BUILD_DIR/velmora" \
        > "$ROOT/out.txt" 2>&1 & program=$!
      for _ in $(seq 100); do
        xdotool search --onlyvisible --classname VELMORA >/dev/null 2>&1 && break; sleep 0.1
      done
      xdotool mousemove 790 690
      sleep 2.5
      import -window root "$ROOT/listing.png"
      # The first tile has the keyboard: Return opens the assistant with its query box ready.
      xdotool key Return; sleep 1
      xdotool type --delay 20 "What is Velmora?"; xdotool key Return
      sleep 3
      xdotool mousemove 790 690; sleep 0.5
      import -window root "$ROOT/page.png"
      convert "$ROOT/listing.png" -trim +repage "$OUT/listing$VARIANT.png"
      convert "$ROOT/page.png" -trim +repage "$OUT/agent_page$VARIANT.png"
      wmctrl -c VELMORA; wait $program || true
      kill $wm'
  kill "$service"
  rm -rf "$root"
}

shoot "" Adwaita
shoot -dark Adwaita:dark
echo "docs/listing.png docs/listing-dark.png docs/agent_page.png docs/agent_page-dark.png"
