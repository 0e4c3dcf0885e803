#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
#   usage: install-deps.sh [demo]
# With "demo", only what `make demo` needs: the Linux build (GoogleTest's
# sources too, which the build tree's configuration reads) and the engines.
set -euo pipefail

demo_packages=(
  cmake make g++ pkg-config dpkg-dev
  protobuf-compiler libprotobuf-dev libssl-dev
  googletest libgtest-dev
  godot3-server godot3 xvfb xauth libgl1-mesa-dri
)
packages=(
  "${demo_packages[@]}"
  libbenchmark-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine wine64
  python3 python3-yaml
  zip gnuplot-nox clang-format
  prometheus systemd
  debootstrap
)
case "${1:-}" in
  demo) packages=("${demo_packages[@]}") ;;
  "") ;;
  *) echo "usage: install-deps.sh [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root or install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
log=$(mktemp)
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps: apt-get failed:" >&2
  tail -n 30 "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
