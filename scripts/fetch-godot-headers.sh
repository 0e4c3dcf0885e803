#!/usr/bin/env bash
# Fetches the GDNative C headers from Debian's godot3 source package and
# generates gdnative_api_struct.gen.h with the generator that ships beside
# them. Result: CACHE_DIR/godot-headers/include. Cached: a second run does
# nothing. Engine headers are never committed; they live only here.
#   usage: fetch-godot-headers.sh CACHE_DIR
set -euo pipefail

cache=${1:?usage: fetch-godot-headers.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
out="$cache/godot-headers"
stamp="$out/.done"

if [ -f "$stamp" ]; then
  exit 0
fi

fail() {
  echo "godot-headers: $*" >&2
  exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
"$here/enable-deb-src.sh" || fail "could not enable the deb-src apt entries"

src_dir="$cache/godot-src"
mkdir -p "$src_dir"
orig() { ls "$src_dir"/godot_*.orig.tar.* 2>/dev/null | head -n 1; }
if [ -z "$(orig)" ]; then
  echo "godot-headers: fetching Debian's godot3 source package"
  if ! (cd "$src_dir" && apt-get source --download-only -qq godot3 >apt-source.log 2>&1); then
    tail -n 20 "$src_dir/apt-source.log" >&2
    fail "'apt-get source --download-only godot3' failed"
  fi
fi
tarball=$(orig)
[ -n "$tarball" ] || fail "no godot .orig tarball in $src_dir after the download"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! tar -xf "$tarball" -C "$work" --wildcards \
     '*/modules/gdnative/include/*' \
     '*/modules/gdnative/gdnative_api.json' \
     '*/modules/gdnative/gdnative_builders.py' 2>"$work/tar.log"; then
  cat "$work/tar.log" >&2
  fail "could not extract modules/gdnative from $tarball"
fi
module=$(ls -d "$work"/*/modules/gdnative 2>/dev/null | head -n 1)
[ -n "$module" ] || fail "modules/gdnative is missing from $tarball"

# The generator imports a build-system helper at module level that we do not
# need; a stub module on the path satisfies it.
mkdir -p "$work/stub"
printf 'def subprocess_main(namespace):\n    pass\n' >"$work/stub/platform_methods.py"

if ! PYTHONPATH="$work/stub:$module" PYTHONDONTWRITEBYTECODE=1 python3 - "$module" >"$work/gen.log" 2>&1 <<'EOF'
import json, os, sys
module = sys.argv[1]
import gdnative_builders
with open(os.path.join(module, "gdnative_api.json")) as fd:
    api = json.load(fd)
header = gdnative_builders._build_gdnative_api_struct_header(api)
with open(os.path.join(module, "include", "gdnative_api_struct.gen.h"), "w") as fd:
    fd.write(header)
EOF
then
  cat "$work/gen.log" >&2
  fail "generating gdnative_api_struct.gen.h failed"
fi

rm -rf "$out"
mkdir -p "$out"
cp -R "$module/include" "$out/include"
cp "$module/gdnative_api.json" "$out/"
touch "$stamp"
