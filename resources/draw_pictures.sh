#!/usr/bin/env bash
# Draws the pictures compiled into the program (toolbar, window icon) and the tray icon.
# Needs ImageMagick. Run from anywhere: bash resources/draw_pictures.sh
set -euo pipefail
cd "$(dirname "$0")"

# House in colour: red roof, chimney, brown door, blue window.
convert -size 512x512 xc:none \
  -fill '#8a8f98' -draw "rectangle 330,70 385,190" \
  -fill '#f2e6cf' -stroke '#5b4636' -strokewidth 10 -draw "rectangle 100,250 412,470" \
  -fill '#d63a2f' -stroke '#8e1f17' -strokewidth 10 -draw "polygon 56,265 256,70 456,265" \
  -fill '#8b5a2b' -stroke '#5b3a1a' -strokewidth 8 -draw "rectangle 150,330 240,470" \
  -fill '#ffd34d' -stroke none -draw "circle 222,405 230,405" \
  -fill '#4da3ff' -stroke '#1f5f99' -strokewidth 8 -draw "rectangle 285,310 375,390" \
  -stroke '#1f5f99' -strokewidth 6 -draw "line 330,310 330,390" -draw "line 285,350 375,350" \
  home.png

# Pixel-art portrait of a person in a pink cap (16x16).
convert -size 16x16 xc:none \
  -fill '#ff5fa8' -draw "rectangle 4,1 11,3" -draw "rectangle 3,3 13,4" \
  -fill '#f1c27d' -draw "rectangle 4,5 11,10" \
  -fill '#3b2a1a' -draw "point 6,7" -draw "point 9,7" -draw "rectangle 3,5 3,8" -draw "rectangle 12,5 12,8" \
  -fill '#c0504d' -draw "rectangle 6,9 9,9" \
  -fill '#3f7fd9' -draw "rectangle 3,11 12,15" -draw "rectangle 2,13 13,15" \
  -fill '#f1c27d' -draw "rectangle 7,11 8,11" \
  back.png

# Solid black gear with a wrench across it.
teeth=()
for angle in 0 45 90 135 180 225 270 315; do
  teeth+=(-draw "translate 256,256 rotate $angle rectangle -36,-222 36,-150")
done
convert -size 512x512 xc:none -fill black -stroke none -draw "circle 256,256 256,84" "${teeth[@]}" \
  \( -size 512x512 xc:none -fill black -draw "circle 256,256 256,206" \
     -draw "translate 256,256 rotate -45 rectangle -300,-34 300,34" \) -compose DstOut -composite \
  -compose Over -fill black -stroke none \
  -draw "translate 256,256 rotate -45 rectangle -190,-18 150,18" \
  -draw "translate 256,256 rotate -45 circle -190,0 -190,-48" \
  -draw "translate 256,256 rotate -45 circle 170,0 170,-58" \
  \( -size 512x512 xc:none -fill black -draw "translate 256,256 rotate -45 rectangle 175,-20 240,20" \
     -draw "translate 256,256 rotate -45 circle -190,0 -190,-20" \) -compose DstOut -composite \
  settings.png

# Head in profile with gears and circuit lines (line drawing).
convert -size 512x512 xc:none -fill none -stroke black -strokewidth 14 \
  -draw "path 'M 170,470 L 170,390 C 110,350 90,290 100,230 C 110,120 200,50 300,60 C 400,70 450,150 440,230 L 470,300 L 435,310 L 440,360 C 440,390 410,400 380,395 L 370,470'" \
  -strokewidth 10 -draw "circle 250,210 250,160" -draw "circle 250,210 250,190" \
  -draw "circle 340,170 340,140" \
  -strokewidth 8 -draw "line 250,260 250,320" -draw "line 250,320 320,320" -draw "circle 328,320 336,320" \
  -draw "line 300,210 360,260" -draw "circle 366,266 374,266" \
  -draw "line 200,230 160,270" -draw "line 160,270 160,330" -draw "circle 160,338 168,338" \
  inspect.png

# Square frame with an arrow down to a bar along its bottom edge.
convert -size 512x512 xc:none -fill none -stroke black -strokewidth 18 \
  -draw "rectangle 66,66 446,446" \
  -fill black -stroke none -draw "rectangle 96,390 416,420" \
  -stroke black -strokewidth 22 -draw "line 256,110 256,310" \
  -stroke none -draw "polygon 186,290 326,290 256,370" \
  bottom_align.png

# The same frame with an arrow right to a bar along its right edge.
convert -size 512x512 xc:none -fill none -stroke black -strokewidth 18 \
  -draw "rectangle 66,66 446,446" \
  -fill black -stroke none -draw "rectangle 390,96 420,416" \
  -stroke black -strokewidth 22 -draw "line 110,256 310,256" \
  -stroke none -draw "polygon 290,186 290,326 370,256" \
  right_align.png

# A circular arrow: a ring with a wedge cut out at the upper right, an arrowhead at one end.
convert -size 512x512 xc:none -fill black -stroke none -draw "circle 256,256 256,73" \
  \( -size 512x512 xc:none -fill black -draw "circle 256,256 256,119" \
     -draw "polygon 256,256 330,-20 560,-20 560,330" \) -compose DstOut -composite \
  -compose Over -fill black -stroke none -draw "polygon 380,124 311,26 273,174" \
  reload.png

# An open folder: a tab, the back and the front flap.
convert -size 512x512 xc:none -stroke black -strokewidth 18 -fill '#f2c14e' \
  -draw "path 'M 56,120 L 200,120 L 236,160 L 440,160 L 440,420 L 56,420 Z'" \
  -fill '#f8d57e' -draw "path 'M 56,420 L 120,230 L 480,230 L 440,420 Z'" \
  folder.png

# A speech bubble with a plus in it: a new conversation.
convert -size 512x512 xc:none -fill none -stroke black -strokewidth 36 \
  -draw "roundrectangle 40,50 472,370 70,70" \
  -fill black -stroke none -draw "polygon 96,352 206,352 84,470" \
  -fill none -stroke black -strokewidth 44 -draw "line 256,120 256,300" -draw "line 166,210 346,210" \
  new_conversation.png

# A clock whose rim turns back in an arrow: earlier conversations.
convert -size 512x512 xc:none -fill none -stroke black -strokewidth 36 \
  -draw "arc 66,66 446,446 200,520" \
  -fill black -stroke none -draw "polygon 10,190 160,190 85,300" \
  -fill none -stroke black -strokewidth 40 -draw "line 256,256 256,136" -draw "line 256,256 346,316" \
  history.png

# A neuron: a ring with branching dendrites on every side.
neuron=(-fill none -stroke black -strokewidth 16 -draw "circle 256,256 256,196")
for angle in 0 60 120 180 240 300; do
  neuron+=(-draw "translate 256,256 rotate $angle path 'M 0,-62 L 0,-150 L -45,-205 M 0,-150 L 45,-215 M 0,-120 L -40,-140'")
done
convert -size 512x512 xc:none "${neuron[@]}" window.png

# The tray icon: the neuron on a light disc, several sizes in one .ico.
convert -size 512x512 xc:none -fill '#eaf2ff' -stroke '#2b5797' -strokewidth 10 -draw "circle 256,256 256,8" \
  window.png -composite -define icon:auto-resize=48,32,16 neuron.ico
for f in home back settings inspect bottom_align right_align reload folder window new_conversation history; do convert "$f.png" "PNG32:$f.png"; done
