#!/usr/bin/env bash
# Adds deb-src entries that mirror the machine's own apt sources, so that
# `apt-get source` can fetch Debian source packages. Idempotent.
set -euo pipefail

out=/etc/apt/sources.list.d/zeq-deb-src.sources
if [ -f "$out" ]; then
  exit 0
fi

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

# deb822 files: copy every stanza whose Types names deb, as deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  [ "$f" = "$out" ] && continue
  awk '
    BEGIN { RS=""; ORS="\n\n" }
    /(^|\n)Types:([^\n]* )?deb( |\n|$)/ {
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
    }' "$f" >> "$tmp"
done

# one-line sources.list entries
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
  while read -r line; do
    uri=$(echo "$line" | awk '{for (i=2;i<=NF;i++) if ($i !~ /^\[/) {print $i; exit}}')
    suite=$(echo "$line" | awk '{n=0; for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i !~ /\]$/) {n++; if (n==2) {print $i; exit}}}')
    comps=$(echo "$line" | awk '{n=0; s=""; for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i !~ /\]$/) {n++; if (n>2) s=s" "$i} print s}')
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n' "$uri" "$suite" "$comps" >> "$tmp"
  done
done

if ! [ -s "$tmp" ]; then
  echo "enable-deb-src: found no deb entry in the apt sources to mirror" >&2
  exit 1
fi
install -m 0644 "$tmp" "$out"
apt-get update -qq
