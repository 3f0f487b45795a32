# The study's three plots, from the files of pend_study settle, margin and map.
# Called by tools/study.sh with tail, sweep, map and outdir set, and each file's columns named
# from its header line (tail_time, tail_wrap_floor_position, sweep_ideal, map_initial_angle...).
set datafile separator whitespace
set grid

# The tail of the long run: position and drive over its last 3 s, each controller.
# The run ends one sample after the tail's last line.
stats tail using tail_time nooutput
run_end = STATS_max + (STATS_max - STATS_min) / (STATS_records - 1)
set terminal pngcairo size 1000,800 font 'sans,10'
set output outdir.'/study_tail.png'
set multiplot layout 2,1 title sprintf("The last 3 s of the %g s run: the fixed-point loops dither, the ideal loop is at rest", run_end) font ",12"
set key outside right
set lmargin 12
set xrange [run_end - 3:run_end]
set ylabel "cart position"
set format x ""
plot tail using tail_time:tail_wrap_floor_position with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using tail_time:tail_wrap_nearest_position with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using tail_time:tail_saturate_floor_position with steps lw 1 dt 2 lc rgb "#17becf" title "saturate/floor", \
     tail using tail_time:tail_saturate_nearest_position with steps lw 1 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     tail using tail_time:tail_ideal_position with lines lw 2 lc rgb "#d62728" title "ideal", \
     0.9 with lines dt 3 lc rgb "#2ca02c" title "reference 0.9"
set ylabel "drive"
set xlabel "time"
set format x "%.1f"
plot tail using tail_time:tail_wrap_floor_drive with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using tail_time:tail_wrap_nearest_drive with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using tail_time:tail_saturate_floor_drive with steps lw 1 dt 2 lc rgb "#17becf" title "saturate/floor", \
     tail using tail_time:tail_saturate_nearest_drive with steps lw 1 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     tail using tail_time:tail_ideal_drive with lines lw 2 lc rgb "#d62728" title "ideal"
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
set autoscale xfix
set key top left box opaque
plot sweep using sweep_reference:sweep_wrap_floor with lines lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     sweep using sweep_reference:sweep_wrap_nearest with lines lw 2 dt 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     sweep using sweep_reference:sweep_saturate_floor with lines lw 2 lc rgb "#17becf" title "saturate/floor", \
     sweep using sweep_reference:sweep_saturate_nearest with lines lw 2 dt 2 lc rgb "#bcbd22" title "saturate/nearest", \
     sweep using sweep_reference:sweep_ideal with lines lw 2 lc rgb "#d62728" title "ideal", \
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
plot map using map_initial_angle:map_initial_angle_rate:map_wrap_floor with image notitle
set title "saturate/floor"
plot map using map_initial_angle:map_initial_angle_rate:map_saturate_floor with image notitle
set title "ideal"
plot map using map_initial_angle:map_initial_angle_rate:map_ideal with image notitle
unset multiplot
