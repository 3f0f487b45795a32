# The study's three plots, from the files of pend_study settle, margin and map.
# Called by tools/study.sh with tail, sweep, map and outdir set.
set datafile separator whitespace
set grid

# The tail of the long run: position and drive over the last 3 s, each controller.
set terminal pngcairo size 1000,800 font 'sans,10'
set output outdir.'/study_tail.png'
set multiplot layout 2,1 title "The last 3 s of the 100 s run: the fixed-point loops dither, the ideal loop is at rest" font ",12"
set key outside right
set lmargin 12
set xrange [97:100]
set ylabel "cart position"
set format x ""
plot tail using 1:3 with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using 1:6 with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using 1:9 with steps lw 1 dt 2 lc rgb "#17becf" title "saturate/floor", \
     tail using 1:12 with steps lw 1 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     tail using 1:15 with lines lw 2 lc rgb "#d62728" title "ideal", \
     0.9 with lines dt 3 lc rgb "#2ca02c" title "reference 0.9"
set ylabel "drive"
set xlabel "time"
set format x "%.1f"
plot tail using 1:4 with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using 1:7 with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using 1:10 with steps lw 1 dt 2 lc rgb "#17becf" title "saturate/floor", \
     tail using 1:13 with steps lw 1 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     tail using 1:16 with lines lw 2 lc rgb "#d62728" title "ideal"
unset multiplot

# The margin: the peak angle count of the run against the reference, with the int16 limit.
reset
set grid
set terminal pngcairo size 1000,600 font 'sans,10'
set output outdir.'/study_margin.png'
set title "Peak |angle count| against the reference (above the top: the loop was lost)"
set xlabel "reference"
set ylabel "peak |angle count|"
set yrange [10000:50000]
set xrange [0.5:2.0]
set key top left box opaque
plot sweep using 1:2 with lines lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     sweep using 1:3 with lines lw 2 dt 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     sweep using 1:4 with lines lw 2 lc rgb "#17becf" title "saturate/floor", \
     sweep using 1:5 with lines lw 2 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     sweep using 1:6 with lines lw 2 lc rgb "#d62728" title "ideal", \
     32767 with lines lw 1.5 dt 4 lc rgb "black" title "int16 limit 32767"

# The map: kept (green) and lost (red) initial states of the three controllers.
reset
set terminal pngcairo size 1500,560 font 'sans,10'
set output outdir.'/study_map.png'
set multiplot layout 1,3 title "Initial states kept (green) and lost (red), reference 0.9" font ",12"
set palette defined (0 "#d62728", 1 "#2ca02c")
set cbrange [0:1]
unset colorbox
set xlabel "initial angle"
set ylabel "initial angle rate"
set autoscale xfix
set autoscale yfix
set title "wrap/floor"
plot map using 1:2:3 with image notitle
set title "saturate/floor"
plot map using 1:2:4 with image notitle
set title "ideal"
plot map using 1:2:5 with image notitle
unset multiplot
