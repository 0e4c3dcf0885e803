#!/usr/bin/env bash
# Makes the test engines that Debian 12 does not carry: Godot 3.6.2
# (godot3-server, godot3) and Godot 4 (godot) from Debian's newer suite, in a
# private root under CACHE_DIR/engines, with wrappers that run them from the
# host (the root's loader and libraries, the host's paths):
#   CACHE_DIR/engines/bin/godot3-3.6         headless 3.6 (godot3-server)
#   CACHE_DIR/engines/bin/godot3-3.6-desktop the 3.6 desktop engine (godot3)
#   CACHE_DIR/engines/bin/godot4             Godot 4 (headless with --headless)
#   CACHE_DIR/engines/env.sh                 LIBGL_DRIVERS_PATH for drawing
# A root that holds every package is kept; one that misses a package is made
# again. The mirror is the machine's own Debian source.
#   usage: fetch-engines.sh CACHE_DIR
set -euo pipefail

cache=${1:?usage: fetch-engines.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
engines="$cache/engines"
root="$engines/root"
bin="$engines/bin"
packages=(godot godot3-server godot3 libgl1-mesa-dri)
apt_opts=(-o Acquire::Check-Valid-Until=false -o Acquire::Retries=3)

root_complete() {
  [ -x "$root/usr/bin/godot" ] && [ -x "$root/usr/bin/godot3-server" ] || return 1
  local p
  for p in "${packages[@]}"; do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

# The URI of the machine's main Debian entry (deb822 or one-line form).
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk 'BEGIN { RS="" }
      /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /(^|\n)Suites:[^\n]*bookworm( |\n|$)/ {
        if (match($0, /URIs:[ \t]*[^ \t\n]+/)) { s = substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", s); print s; exit }
      }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { if ($(i+1) == "bookworm") { print $i; exit } break } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return 0; }
  done
  return 1
}

if ! root_complete; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fetch-engines: making the engine root needs root" >&2
    exit 1
  fi
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  mirror=$(debian_mirror) || { echo "fetch-engines: no Debian entry in the apt sources" >&2; exit 1; }
  log="$engines/fetch.log"
  mkdir -p "$engines"
  : >"$log"
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "fetch-engines: making a private root of Debian's newer suite (one time, a few minutes)"
    rm -rf "$root"
    if ! debootstrap --variant=minbase sid "$root" "$mirror" >>"$log" 2>&1; then
      echo "fetch-engines: debootstrap failed:" >&2
      tail -n 20 "$log" >&2
      rm -rf "$root"
      exit 1
    fi
  fi
  echo "fetch-engines: installing ${packages[*]} into the root"
  if ! { chroot "$root" apt-get "${apt_opts[@]}" update -qq &&
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq \
      --no-install-recommends "${packages[@]}" && chroot "$root" apt-get clean; } >>"$log" 2>&1; then
    echo "fetch-engines: installing into the root failed:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  root_complete || { echo "fetch-engines: the root still misses a package" >&2; exit 1; }
fi

mkdir -p "$bin"
libs="$root/usr/lib/x86_64-linux-gnu:$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu/pulseaudio"
write_wrapper() {
  local name=$1 program=$2 tmp
  tmp=$(mktemp "$bin/.$name.XXXXXX")
  cat >"$tmp" <<EOF
#!/bin/sh
# Runs $program from the engine root with the root's loader and libraries.
LIBGL_DRIVERS_PATH="$root/usr/lib/x86_64-linux-gnu/dri"
export LIBGL_DRIVERS_PATH
exec "$root/lib64/ld-linux-x86-64.so.2" --library-path "$libs" "$root/usr/bin/$program" "\$@"
EOF
  chmod 0755 "$tmp"
  mv -f "$tmp" "$bin/$name"
}
write_wrapper godot3-3.6 godot3-server
write_wrapper godot3-3.6-desktop godot3
write_wrapper godot4 godot
