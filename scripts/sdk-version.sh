#!/usr/bin/env bash
# Prints the SDK version (kSdkVersion in src/desktop/sdk_version.h), the one the
# library reports, so the addon's plugin.cfg and the release name never
# disagree with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_file="$here/../src/desktop/sdk_version.h"
version=$(sed -n 's/.*kSdkVersion *= *"\([^"]*\)".*/\1/p' "$source_file" | head -n 1)
if [ -z "$version" ]; then
  echo "sdk-version: no kSdkVersion in $source_file" >&2
  exit 1
fi
echo "$version"
