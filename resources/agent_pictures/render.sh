#!/usr/bin/env bash
# Renders the pictures of the default agents (256x256 PNG) from their SVG drawings.
# Needs rsvg-convert (librsvg2-bin) or ImageMagick's convert.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/../../default_agents"
for svg in "$here"/*.svg; do
  png="$out/$(basename "${svg%.svg}").png"
  if command -v rsvg-convert >/dev/null 2>&1; then
    rsvg-convert -w 256 -h 256 "$svg" -o "$png"
  else
    convert -background none -density 96 "$svg" -resize 256x256 "$png"
  fi
  echo "$png"
done
