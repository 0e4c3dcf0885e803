#!/usr/bin/env bash
# Draws the multiplayer figures of one run as ratios, ours beside each
# reference (the reference is 100 %), into an SVG with gnuplot.
#   bench/plot-results.sh TABLE.md OUTPUT.svg [TITLE]
# TABLE.md is the table zeq-multiplayer-bench prints ("| Figure | Ours |
# Reference | Ratio |"); rows without a ratio are left out.
set -euo pipefail

table=$1
output=$2
title=${3:-"ZEQ multiplayer figures: ours / reference"}
data=$(mktemp)
trap 'rm -f "$data"' EXIT

# One line per figure: its position, the ratio, and a short label (the
# figure's words up to " vs ", cut to fit, then the reference's first words).
awk -F'|' '
  /^\| [0-9]/ {
    ratio = $5; gsub(/[ %]/, "", ratio)
    if (ratio == "" || ratio == "-") next
    label = $2; sub(/^ +/, "", label); sub(/ +$/, "", label)
    reference = ""
    cut = index(label, " vs ")
    if (cut > 0) {
      reference = substr(label, cut + 4)
      sub(/ \(.*$/, "", reference)
      if (length(reference) > 32) reference = substr(reference, 1, 30) ".."
      label = substr(label, 1, cut - 1)
    }
    sub(/ \(ratio:.*$/, "", label)
    if (length(label) > 64) label = substr(label, 1, 62) ".."
    if (reference != "") label = label " / " reference
    gsub(/"/, "", label)
    n++
    printf "%d\t%s\t\"%s\"\n", n, ratio, label
  }' "$table" >"$data"
rows=$(wc -l <"$data")
if [ "$rows" -eq 0 ]; then
  echo "plot-results: no ratios in $table" >&2
  exit 1
fi
height=$((120 + rows * 34))

gnuplot <<GNUPLOT
set terminal svg size 1500,${height} dynamic noenhanced font "sans,11" background rgb "white"
set output "${output}"
set title "${title}"
set datafile separator "\t"
set style fill solid 0.85 border -1
set xlabel "ours / reference, % (log scale; the reference is 100 %; for times and CPU costs lower is better)"
set logscale x 10
set xrange [1:2000]
set yrange [${rows} + 0.7:0.3]
set ytics nomirror
set grid xtics
set key bottom right
set arrow from 100, graph 0 to 100, graph 1 nohead lw 2 lc rgb "#444444" dt 2
plot "${data}" using (\$2 > 1 ? \$2 : 1):1:(1):(\$2 > 1 ? \$2 : 1):(\$1 - 0.32):(\$1 + 0.02):ytic(3) \
       with boxxyerror lc rgb "#2f6db3" title "ours", \
     "${data}" using (100):1:(1):(100):(\$1 + 0.02):(\$1 + 0.34) \
       with boxxyerror lc rgb "#b0b0b0" title "reference", \
     "${data}" using (\$2 > 1 ? \$2 : 1):(\$1 - 0.15):(sprintf(" %s%%", stringcolumn(2))) \
       with labels left offset 0.3,0 notitle
GNUPLOT
echo "written: $output"
