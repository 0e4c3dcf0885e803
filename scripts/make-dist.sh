#!/usr/bin/env bash
# Packs the release: OUT_DIR/zeq-godot3-VERSION.zip (VERSION is the SDK
# version the library reports) holding
#   addons/zeq/   the laid-out addon, ready to copy into a project, with the
#                 LICENSE and the addon's README.md
#   demo/         the demo game, without what a run left in it
# and prints the archive's file list.
#   usage: make-dist.sh ADDON_DIR OUT_DIR
#   ADDON_DIR is the folder assemble-addon.sh lays out (.../addons/zeq).
set -euo pipefail

addon=${1:?usage: make-dist.sh ADDON_DIR OUT_DIR}
out=${2:?usage: make-dist.sh ADDON_DIR OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if ! command -v zip >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "make-dist: zip is missing; run as root or install it" >&2
    exit 1
  fi
  echo "make-dist: installing zip"
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends zip; } >"$log" 2>&1; then
    echo "make-dist: apt-get failed:" >&2
    tail -n 30 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi

version=$("$here/sdk-version.sh")

# Everything a game needs must be there: both libraries, the library
# entries, every class of addon/ and the plugin.
required=(zeq.gdnlib bin/win64/zeq_godot3.dll bin/x11/libzeq_godot3.so)
for template in "$root"/addon/*.gdns "$root"/addon/*.gd "$root"/addon/plugin.cfg; do
  required+=("$(basename "$template")")
done
missing=()
for f in "${required[@]}"; do
  [ -f "$addon/$f" ] || missing+=("$f")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "make-dist: the addon at $addon lacks ${missing[*]} (run make first)" >&2
  exit 1
fi
if grep -q '@ZEQ_SDK_VERSION@' "$addon/plugin.cfg"; then
  echo "make-dist: $addon/plugin.cfg carries no version (lay it out with assemble-addon.sh)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
archive="$out/zeq-godot3-$version.zip"
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/addons"
cp -R "$addon" "$stage/addons/zeq"
cp "$root/LICENSE" "$stage/addons/zeq/LICENSE"
cp "$root/addon/README.md" "$stage/addons/zeq/README.md"

# The demo as it is in the source tree, without the engine's import cache or
# an addon a run copied in.
cp -R "$root/demo" "$stage/demo"
rm -rf "$stage/demo/.import" "$stage/demo/addons"
find "$stage/demo" \( -name '*.swp' -o -name '*~' \) -delete

rm -f "$archive"
(cd "$stage" && find addons demo -type f | LC_ALL=C sort | zip -q -X -@ "$archive")

echo "make-dist: $archive"
zip -sf "$archive" | sed '1d;$d'
