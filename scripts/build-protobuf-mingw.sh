#!/usr/bin/env bash
# Builds a static libprotobuf for Windows x86-64 with mingw-w64 from Debian's
# protobuf source package. The result is cached: a second run does nothing.
#   usage: build-protobuf-mingw.sh CACHE_DIR
set -euo pipefail

cache=${1:?usage: build-protobuf-mingw.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix="$cache/protobuf-mingw"
stamp="$prefix/.built"

if [ -f "$stamp" ]; then
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)
"$here/enable-deb-src.sh"

src_root="$cache/protobuf-src"
if ! ls -d "$src_root"/protobuf-*/ >/dev/null 2>&1; then
  rm -rf "$src_root"
  mkdir -p "$src_root"
  echo "protobuf-mingw: fetching Debian's protobuf source package"
  if ! (cd "$src_root" && apt-get source -qq protobuf >apt-source.log 2>&1); then
    echo "protobuf-mingw: 'apt-get source protobuf' failed:" >&2
    tail -n 20 "$src_root/apt-source.log" >&2
    exit 1
  fi
fi
src=$(ls -d "$src_root"/protobuf-*/ | head -n 1)
src=${src%/}

# Protobuf 3.21 keeps its CMake project at the top; older releases under cmake/.
cmake_dir="$src"
[ -f "$src/CMakeLists.txt" ] || cmake_dir="$src/cmake"

build="$cache/protobuf-mingw-build"
rm -rf "$build" "$prefix"
echo "protobuf-mingw: building libprotobuf for mingw-w64 (one time, several minutes)"
log="$cache/protobuf-mingw-build.log"
if ! {
  cmake -S "$cmake_dir" -B "$build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_CONFORMANCE=OFF \
    -Dprotobuf_BUILD_EXAMPLES=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_MSVC_STATIC_RUNTIME=OFF &&
  cmake --build "$build" --target install -j"$(nproc)"
} >"$log" 2>&1; then
  echo "protobuf-mingw: build failed; last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
rm -rf "$build"
touch "$stamp"
echo "protobuf-mingw: installed into $prefix"
