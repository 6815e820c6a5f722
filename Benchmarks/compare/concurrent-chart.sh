#!/usr/bin/env bash
# Draws the chart of the parallel and latency workloads from the data summarize.js or
# before-after.js wrote: scaling factors by target (left) and vantufs's speed against sshfs under
# 1 ms of delay (right). With two runs (before and after), vantufs has a bar for each; the other
# targets are shown from the second run.
#   concurrent-chart.sh DATA_DIR OUTPUT.png TITLE [TITLE_AFTER]
set -euo pipefail
data=$1 output=$2 title=$3 after=${4:-}
if [[ -z $after ]]; then
  scaling="using 2:xtic(1) title 'native' lc rgb '#8da0cb', '' using 3 title 'passthrough_ll' lc rgb '#a6d854', '' using 4 title 'sshfs' lc rgb '#fc8d62', '' using 5 title 'vantufs' lc rgb '#66c2a5'"
  delay="using 2:xtic(1) title 'vantufs' lc rgb '#66c2a5'"
else
  scaling="using 6:xtic(1) title 'native' lc rgb '#8da0cb', '' using 7 title 'passthrough_ll' lc rgb '#a6d854', '' using 8 title 'sshfs' lc rgb '#fc8d62', '' using 5 title 'vantufs, $title' lc rgb '#b3b3b3', '' using 9 title 'vantufs, $after' lc rgb '#66c2a5'"
  delay="using 2:xtic(1) title 'vantufs, $title' lc rgb '#b3b3b3', '' using 3 title 'vantufs, $after' lc rgb '#66c2a5'"
fi
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,520 font "sans,10" noenhanced
set output "$output"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key below
set title "Scaling: throughput with 8 processes (4 fio jobs) over 1, higher is better"
set yrange [0:*]
set arrow 1 from graph 0, first 4 to graph 1, first 4 nohead dashtype 2 lc rgb "#aa0000"
set arrow 2 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "#333333"
plot "$data/scaling.dat" $scaling
unset arrow 1
set title "Under 1 ms of delay: vantufs's speed over sshfs's, higher is better"
set logscale y 2
set yrange [0.0625:32]
set ytics ("1/16" 0.0625, "1/4" 0.25, "1" 1, "4" 4, "16" 16)
plot "$data/delay.dat" $delay
unset multiplot
GNUPLOT
