# The study's three plots, from the files of pend_study settle, margin and map.
# Called by tools/study.sh with tail, sweep, map and outdir set, each file's columns named from
# its header line (tail_time, tail_wrap_floor_position, sweep_ideal, map_initial_angle...), the
# settle run's reference, same_floor and same_nearest (1 when a saturating controller's tail is
# its wrapping one's, value for value) and the map's kept shares (share_wrap_floor, ...).
# The model's files state no units: rad, m and s are assumed, as the tables say.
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
set ylabel "cart position (m, assumed)"
set format x ""
# A saturating controller whose tail is the wrapping one's (no count left int16) draws over it.
saturate_floor_title = same_floor ? "saturate/floor (= wrap/floor here)" : "saturate/floor"
saturate_nearest_title = same_nearest ? "saturate/nearest (= wrap/nearest here)" : "saturate/nearest"
# The reference line, always in view: the range takes it in.
stats tail using tail_wrap_floor_position nooutput
low = STATS_min
high = STATS_max
stats tail using tail_ideal_position nooutput
low = low < STATS_min ? low : STATS_min
high = high > STATS_max ? high : STATS_max
low = low < reference ? low : reference
high = high > reference ? high : reference
set yrange [low - 0.1 * (high - low):high + 0.1 * (high - low)]
plot tail using tail_time:tail_wrap_floor_position with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using tail_time:tail_wrap_nearest_position with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using tail_time:tail_saturate_floor_position with steps lw 1 dt 2 lc rgb "#17becf" title saturate_floor_title, \
     tail using tail_time:tail_saturate_nearest_position with steps lw 1 dt 2 lc rgb "#bcbd22" title saturate_nearest_title, \
     tail using tail_time:tail_ideal_position with lines lw 2 lc rgb "#d62728" title "ideal", \
     reference with lines lw 1.5 dt 4 lc rgb "black" title sprintf("reference %g", reference)
set autoscale y
set ylabel "drive (model units)"
set xlabel "time (s)"
set format x "%.1f"
plot tail using tail_time:tail_wrap_floor_drive with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using tail_time:tail_wrap_nearest_drive with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using tail_time:tail_saturate_floor_drive with steps lw 1 dt 2 lc rgb "#17becf" title saturate_floor_title, \
     tail using tail_time:tail_saturate_nearest_drive with steps lw 1 dt 2 lc rgb "#bcbd22" title saturate_nearest_title, \
     tail using tail_time:tail_ideal_drive with lines lw 2 lc rgb "#d62728" title "ideal"
unset multiplot

# The margin: the peak angle count of the run against the reference, with the int16 limit.
reset
set grid
set terminal pngcairo size 1000,600 font 'sans,10'
set output outdir.'/study_margin.png'
set title "Peak |angle count| against the reference (above the top: the loop was lost)\nthe saturating controllers' counts are taken before clamping, so they may pass the int16 limit"
set xlabel "reference (m, assumed)"
set ylabel "peak |angle count|"
set yrange [10000:50000]
set autoscale xfix
set key top left box opaque
plot sweep using sweep_reference:sweep_wrap_floor with lines lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     sweep using sweep_reference:sweep_wrap_nearest with lines lw 2 dt 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     sweep using sweep_reference:sweep_saturate_floor with lines lw 2 lc rgb "#17becf" title "saturate/floor (before clamping)", \
     sweep using sweep_reference:sweep_saturate_nearest with lines lw 2 dt 2 lc rgb "#bcbd22" title "saturate/nearest (before clamping)", \
     sweep using sweep_reference:sweep_ideal with lines lw 2 lc rgb "#d62728" title "ideal", \
     32767 with lines lw 1.5 dt 4 lc rgb "black" title "int16 limit 32767"

# The map: kept (blue, dark) and lost (orange, light) initial states of the three controllers,
# colours told apart with any colour vision and in grey; the program's start (0, 0) marked.
reset
set terminal pngcairo size 1500,600 font 'sans,10'
set output outdir.'/study_map.png'
set multiplot layout 1,3 title sprintf("Initial states kept (dark blue) and lost (light orange), reference %g; + the program's start (0, 0)", reference) font ",12"
set palette defined (0 "#F5B041", 1 "#1A4F8B")
set cbrange [0:1]
unset colorbox
set xlabel "initial angle (rad, assumed)"
set ylabel "initial angle rate (rad/s, assumed)"
set autoscale xfix
set autoscale yfix
set key off
set title sprintf("wrap/floor: %s%% kept", share_wrap_floor)
plot map using map_initial_angle:map_initial_angle_rate:map_wrap_floor with image, \
     '+' using (0):(0) with points pt 1 ps 3 lw 2 lc rgb "black"
set title sprintf("saturate/floor: %s%% kept", share_saturate_floor)
plot map using map_initial_angle:map_initial_angle_rate:map_saturate_floor with image, \
     '+' using (0):(0) with points pt 1 ps 3 lw 2 lc rgb "black"
set title sprintf("ideal: %s%% kept", share_ideal)
plot map using map_initial_angle:map_initial_angle_rate:map_ideal with image, \
     '+' using (0):(0) with points pt 1 ps 3 lw 2 lc rgb "black"
unset multiplot
