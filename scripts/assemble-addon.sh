#!/usr/bin/env bash
# Lays out the Godot addon a game copies as it is:
#   OUT_DIR/addons/zeq/{zeq.gdnlib, ZEQDesktopClient.gdns, ZEQMultiplayerTransport.gdns,
#   ZEQMultiplayerPeer.gdns, bin/x11/libzeq_godot3.so, bin/win64/zeq_godot3.dll}
#   and the editor plugin: plugin.cfg, zeq_plugin.gd, zeq_autoload.gd, zeq_settings.gd
# from the templates in addon/ and the libraries of both builds (debug
# information stripped from the copies). A WIN64_BUILD_DIR of "-" lays out
# the Linux library alone (what `make demo` needs).
#   usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR
set -euo pipefail

linux=${1:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
win64=${2:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
out=${3:?usage: assemble-addon.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
templates="$here/../addon"

so="$linux/lib/libzeq_godot3.so"
dll=""
[ "$win64" = "-" ] || dll="$win64/lib/zeq_godot3.dll"
for f in "$so" ${dll:+"$dll"}; do
  if [ ! -f "$f" ]; then
    echo "assemble-addon: $f is missing (build both targets first)" >&2
    exit 1
  fi
done

dest="$out/addons/zeq"
rm -rf "$dest"
mkdir -p "$dest/bin/x11"
[ -z "$dll" ] || mkdir -p "$dest/bin/win64"
cp "$templates/zeq.gdnlib" "$templates/ZEQDesktopClient.gdns" "$templates/ZEQMultiplayerTransport.gdns" \
  "$templates/ZEQMultiplayerPeer.gdns" "$dest/"
# The editor plugin and the Zeq autoload it registers.
cp "$templates/zeq_plugin.gd" "$templates/zeq_autoload.gd" "$templates/zeq_settings.gd" "$dest/"
sed "s/@ZEQ_SDK_VERSION@/$("$here/sdk-version.sh")/" "$templates/plugin.cfg" >"$dest/plugin.cfg"
strip --strip-debug -o "$dest/bin/x11/libzeq_godot3.so" "$so"
[ -z "$dll" ] || x86_64-w64-mingw32-strip --strip-debug -o "$dest/bin/win64/zeq_godot3.dll" "$dll"
