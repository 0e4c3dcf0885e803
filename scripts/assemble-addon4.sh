#!/usr/bin/env bash
# Lays out the Godot 4 addon a game copies as it is:
#   OUT_DIR/addons/zeq/{zeq.gdextension, bin/linux/libzeq_godot4.so,
#   bin/windows/zeq_godot4.dll} and the editor plugin: plugin.cfg,
#   zeq_plugin.gd, zeq_autoload.gd, zeq_settings.gd
# from the templates in addon4/ and the libraries of both builds (debug
# information stripped from the copies).
#   usage: assemble-addon4.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR
set -euo pipefail

linux=${1:?usage: assemble-addon4.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
win64=${2:?usage: assemble-addon4.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
out=${3:?usage: assemble-addon4.sh LINUX_BUILD_DIR WIN64_BUILD_DIR OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
templates="$here/../addon4"

so="$linux/lib/libzeq_godot4.so"
dll="$win64/lib/zeq_godot4.dll"
for f in "$so" "$dll"; do
  if [ ! -f "$f" ]; then
    echo "assemble-addon4: $f is missing (build both targets with ZEQ_GODOT4_ENGINE first)" >&2
    exit 1
  fi
done

dest="$out/addons/zeq"
rm -rf "$dest"
mkdir -p "$dest/bin/linux" "$dest/bin/windows"
cp "$templates/zeq.gdextension" "$templates/zeq_plugin.gd" "$templates/zeq_autoload.gd" \
  "$templates/zeq_settings.gd" "$dest/"
sed "s/@ZEQ_SDK_VERSION@/$("$here/sdk-version.sh")/" "$templates/plugin.cfg" >"$dest/plugin.cfg"
strip --strip-debug -o "$dest/bin/linux/libzeq_godot4.so" "$so"
x86_64-w64-mingw32-strip --strip-debug -o "$dest/bin/windows/zeq_godot4.dll" "$dll"
