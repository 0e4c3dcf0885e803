#!/usr/bin/env bash
# Packs the release: OUT_DIR/zeq-EDITION-VERSION.zip (EDITION godot3, the
# default, or godot4; VERSION is the SDK version the library reports) holding
#   addons/zeq/   the laid-out addon, ready to copy into a project, with the
#                 LICENSE and the addon's README.md
#   demo/         the demo game, without what a run left in it (godot3)
# and prints the archive's file list.
#   usage: make-dist.sh ADDON_DIR OUT_DIR [godot3|godot4]
#   ADDON_DIR is the folder assemble-addon.sh (or assemble-addon4.sh) lays
#   out (.../addons/zeq).
set -euo pipefail

addon=${1:?usage: make-dist.sh ADDON_DIR OUT_DIR}
out=${2:?usage: make-dist.sh ADDON_DIR OUT_DIR [godot3|godot4]}
edition=${3:-godot3}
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
case "$edition" in
  godot3)
    templates="$root/addon"
    required=(zeq.gdnlib bin/win64/zeq_godot3.dll bin/x11/libzeq_godot3.so)
    for template in "$templates"/*.gdns "$templates"/*.gd "$templates"/plugin.cfg; do
      required+=("$(basename "$template")")
    done
    ;;
  godot4)
    templates="$root/addon4"
    required=(zeq.gdextension bin/windows/zeq_godot4.dll bin/linux/libzeq_godot4.so)
    for template in "$templates"/*.gd "$templates"/plugin.cfg; do
      required+=("$(basename "$template")")
    done
    ;;
  *)
    echo "make-dist: no edition $edition (godot3 or godot4)" >&2
    exit 1
    ;;
esac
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
archive="$out/zeq-$edition-$version.zip"
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/addons"
cp -R "$addon" "$stage/addons/zeq"
cp "$root/LICENSE" "$stage/addons/zeq/LICENSE"
cp "$templates/README.md" "$stage/addons/zeq/README.md"

# The demo as it is in the source tree, without the engine's import cache or
# an addon a run copied in.
if [ "$edition" = godot3 ]; then
  cp -R "$root/demo" "$stage/demo"
  rm -rf "$stage/demo/.import" "$stage/demo/addons"
  find "$stage/demo" \( -name '*.swp' -o -name '*~' \) -delete
fi

rm -f "$archive"
packed=(addons)
[ -d "$stage/demo" ] && packed+=(demo)
(cd "$stage" && find "${packed[@]}" -type f | LC_ALL=C sort | zip -q -X -@ "$archive")

echo "make-dist: $archive"
zip -sf "$archive" | sed '1d;$d'
