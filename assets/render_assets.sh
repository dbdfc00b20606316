#!/usr/bin/env bash
# Rebuilds the PNG images and tovrin.ico in this folder from the SVG sources in src/.
# Needs Qt 6 with its SVG module (qt6-svg-dev); runs without a display.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$(mktemp -d)/render_assets"
g++ -std=c++17 -O1 -fPIC "$here/src/render_assets.cpp" -o "$tool" \
  $(pkg-config --cflags --libs Qt6Svg Qt6Gui Qt6Core)
QT_QPA_PLATFORM=offscreen "$tool" "$here/src" "$here"
rm -rf "$(dirname "$tool")"
echo "render_assets: images written to $here"
