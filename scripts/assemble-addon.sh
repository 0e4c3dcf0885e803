#!/usr/bin/env bash
# Lays out the Godot addon a game copies as it is:
#   OUT_DIR/addons/zeq/{zeq.gdnlib, ZEQDesktopClient.gdns, ZEQMultiplayerTransport.gdns, bin/x11/libzeq_godot3.so, bin/win64/zeq_godot3.dll}
# from the templates in addon/ and the libraries of both builds (debug
# information stripped from the copies).
#   usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR
set -euo pipefail

linux=${1:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
win64=${2:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
out=${3:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
templates="$here/../addon"

so="$linux/lib/libzeq_godot3.so"
dll="$win64/lib/zeq_godot3.dll"
for f in "$so" "$dll"; do
  if [ ! -f "$f" ]; then
    echo "assemble-addon: $f is missing (build both targets first)" >&2
    exit 1
  fi
done

dest="$out/addons/zeq"
rm -rf "$dest"
mkdir -p "$dest/bin/x11" "$dest/bin/win64"
cp "$templates/zeq.gdnlib" "$templates/ZEQDesktopClient.gdns" "$templates/ZEQMultiplayerTransport.gdns" "$dest/"
strip --strip-debug -o "$dest/bin/x11/libzeq_godot3.so" "$so"
x86_64-w64-mingw32-strip --strip-debug -o "$dest/bin/win64/zeq_godot3.dll" "$dll"
