# The study's five plots, from the files of pend_study settle, margin, map, scale and wordlength.
# Called by tools/plot/study.sh with tail, sweep, map, scale, wordlength and outdir set, and from
# the subcommands' JSON: each run's reference (tail_reference, map_reference, scale_reference,
# wordlength_reference), same_floor and same_nearest (1 when a saturating controller's tail is
# its wrapping one's, value for value), the map's kept shares (share_wrap_floor, ...) and the
# columns of its grid (map_x, map_y, map_wrap_floor, ...), up_to and headroom (what the proposal
# is sized for), fewest (the fewest bits, a string: "none" when no word length keeps the rest
# point) and tolerance; what to draw, by the names the files use: tail_y (the judged output, with
# its target tail_target) and tail_u (the other output the tail shows), peak_column (the margin's
# peak count), q15_offset_column and q31_offset_column
# (the word length's rest-point offsets), start_x and start_y (the
# map's start), program (1 on the program's loop), and each axis's label (tail_label, ..., unit). Every other file's columns are read
# by the names of its first line (time, wrap_floor_position, reference, scenario_headroom, ...).
# The program's files state no units: rad, m and s are assumed, as the tables say.
set datafile separator whitespace
set grid

# The tail of the long run: the judged output and the other one over its last 3 s (or the whole
# tail when it is shorter), each controller.
# The run ends one sample after the tail's last line.
stats tail using "time" nooutput
run_end = STATS_max + (STATS_max - STATS_min) / (STATS_records - 1)
shown = run_end - STATS_min < 3 ? run_end - STATS_min : 3
set terminal pngcairo size 1000,800 font 'sans,10'
set output outdir.'/study_tail.png'
set multiplot layout 2,1 title sprintf("The last %g s of the %g s run: the fixed-point loops dither, the ideal loop is at rest", shown, run_end) font ",12"
set key outside right
set lmargin 12
set xrange [run_end - shown:run_end]
set ylabel tail_label
set format x ""
# A saturating controller whose tail is the wrapping one's (no count left int16) draws over it.
saturate_floor_title = same_floor ? "saturate/floor (= wrap/floor here)" : "saturate/floor"
saturate_nearest_title = same_nearest ? "saturate/nearest (= wrap/nearest here)" : "saturate/nearest"
# The reference line, always in view: the range takes it in.
stats tail using (column("wrap_floor_".tail_y)) nooutput
low = STATS_min
high = STATS_max
stats tail using (column("ideal_".tail_y)) nooutput
low = low < STATS_min ? low : STATS_min
high = high > STATS_max ? high : STATS_max
low = low < tail_target ? low : tail_target
high = high > tail_target ? high : tail_target
set yrange [low - 0.1 * (high - low):high + 0.1 * (high - low)]
plot tail using "time":(column("wrap_floor_".tail_y)) with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using "time":(column("wrap_nearest_".tail_y)) with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using "time":(column("saturate_floor_".tail_y)) with steps lw 1 dt 2 lc rgb "#17becf" title saturate_floor_title, \
     tail using "time":(column("saturate_nearest_".tail_y)) with steps lw 1 dt 2 lc rgb "#bcbd22" title saturate_nearest_title, \
     tail using "time":(column("ideal_".tail_y)) with lines lw 2 lc rgb "#d62728" title "ideal", \
     tail_target with lines lw 1.5 dt 4 lc rgb "black" title sprintf("%s %g", target_label, tail_target)
set autoscale y
set ylabel drive_label
set xlabel "time (s)"
set format x "%.1f"
plot tail using "time":(column("wrap_floor_".tail_u)) with steps lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     tail using "time":(column("wrap_nearest_".tail_u)) with steps lw 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     tail using "time":(column("saturate_floor_".tail_u)) with steps lw 1 dt 2 lc rgb "#17becf" title saturate_floor_title, \
     tail using "time":(column("saturate_nearest_".tail_u)) with steps lw 1 dt 2 lc rgb "#bcbd22" title saturate_nearest_title, \
     tail using "time":(column("ideal_".tail_u)) with lines lw 2 lc rgb "#d62728" title "ideal"
unset multiplot

# The margin: the peak angle count of the run against the reference, with the int16 limit.
reset
set grid
set terminal pngcairo size 1000,600 font 'sans,10'
set output outdir.'/study_margin.png'
set title "Peak |".count_label."| against the reference (above the top: the loop was lost)\nthe saturating controllers' counts are taken before clamping, so they may pass the int16 limit"
set xlabel x_label
set ylabel "peak |".count_label."|"
# A lost run's peak may be far past int16: the range stops above the limit.
set yrange [program ? 10000 : 0:50000]
set autoscale xfix
set key top left box opaque
plot sweep using "reference":(column("wrap_floor_".peak_column)) with lines lw 2 lc rgb "#1f77b4" title "wrap/floor", \
     sweep using "reference":(column("wrap_nearest_".peak_column)) with lines lw 2 dt 2 lc rgb "#ff7f0e" title "wrap/nearest", \
     sweep using "reference":(column("saturate_floor_".peak_column)) with lines lw 2 lc rgb "#17becf" title "saturate/floor (before clamping)", \
     sweep using "reference":(column("saturate_nearest_".peak_column)) with lines lw 2 dt 2 lc rgb "#bcbd22" title "saturate/nearest (before clamping)", \
     sweep using "reference":(column("ideal_".peak_column)) with lines lw 2 lc rgb "#d62728" title "ideal", \
     32767 with lines lw 1.5 dt 4 lc rgb "black" title "int16 limit 32767"

# The map: kept (blue, dark) and lost (orange, light) initial states of the three controllers,
# colours told apart with any colour vision and in grey; the program's start (0, 0) marked.
reset
set terminal pngcairo size 1500,600 font 'sans,10'
set output outdir.'/study_map.png'
set multiplot layout 1,3 title sprintf("Initial states kept (dark blue) and lost (light orange), reference %g; + %s (%g, %g)", map_reference, start_label, start_x, start_y) font ",12"
set palette defined (0 "#F5B041", 1 "#1A4F8B")
set cbrange [0:1]
unset colorbox
set xlabel map_x_label
set ylabel map_y_label
set autoscale xfix
set autoscale yfix
set key off
set title sprintf("wrap/floor: %s%% kept", share_wrap_floor)
plot map using map_x:map_y:map_wrap_floor with image, \
     '+' using (start_x):(start_y) with points pt 1 ps 3 lw 2 lc rgb "black"
set title sprintf("saturate/floor: %s%% kept", share_saturate_floor)
plot map using map_x:map_y:map_saturate_floor with image, \
     '+' using (start_x):(start_y) with points pt 1 ps 3 lw 2 lc rgb "black"
set title sprintf("ideal: %s%% kept", share_ideal)
plot map using map_x:map_y:map_ideal with image, \
     '+' using (start_x):(start_y) with points pt 1 ps 3 lw 2 lc rgb "black"
unset multiplot

# The scaling: each count's peak as headroom below the int16 limit, in bits (0: the limit itself,
# below 0: past it), before (in the scenario, over the references up to up_to, and the worst case
# the controller allows) and after the proposed scaling (over the same references). The right
# axis gives the same heights as counts.
reset
set terminal pngcairo noenhanced size 1100,700 font 'sans,10'
set output outdir.'/study_scale.png'
set title sprintf("Each count's peak as headroom below int16, before and after the proposed scaling\n(sized for references up to %g with %g bits of headroom; below 0 the count passed int16 and wrapped)", up_to, headroom) font ",11"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border rgb "black"
set boxwidth 0.9
set offsets 0, 0, 0.3, 0.3
set grid ytics
set xtics scale 0
set ylabel "headroom (bits below 32768)"
set y2label "peak |count|"
set link y2 via 32768 * 2**(-y) inverse log(32768 / y) / log(2)
set y2tics ("2048" 2048, "4096" 4096, "8192" 8192, "16384" 16384, "32768" 32768, "65536" 65536, "131072" 131072, "262144" 262144, "524288" 524288, "1048576" 1048576, "2097152" 2097152, "4194304" 4194304)
set ytics nomirror
set key below box opaque maxrows 3
set arrow 1 from graph 0, first 0 to graph 1, first 0 nohead lw 2 dt 1 lc rgb "black" front
set arrow 2 from graph 0, first headroom to graph 1, first headroom nohead lw 1.5 dt 2 lc rgb "#d62728" front
# "sensor_angle" shown as "sensor angle".
spaced(s) = strstrt(s, "_") ? s[1:strstrt(s, "_") - 1]." ".s[strstrt(s, "_") + 1:] : s
plot scale using "scenario_headroom":xtic(spaced(strcol("channel"))) lc rgb "#9ecae1" title sprintf("before: the scenario (reference %g)", scale_reference), \
     '' using "sweep_headroom" lc rgb "#1f77b4" title sprintf("before: references up to %g", up_to), \
     '' using "bound_headroom" lc rgb "#bbbbbb" title "before: the worst-case bound", \
     '' using "proposal_headroom" lc rgb "#ff7f0e" title sprintf("after: references up to %g", up_to), \
     NaN with lines lw 2 lc rgb "black" title "int16 limit (32768)", \
     NaN with lines lw 1.5 dt 2 lc rgb "#d62728" title sprintf("headroom asked (%g bits)", headroom)

# The word length: the rest point's offset from the ideal loop's and the reference margin at each
# coefficient word length, longest first as the table lists them; the tolerance and the fewest
# bits marked. Lost runs are drawn apart; NaN (no rest point, no margin) leaves a gap.
reset
stats wordlength using "bits" nooutput
longest = STATS_max
shortest = STATS_min
stats wordlength using "reference_margin" nooutput
margin_low = STATS_min < wordlength_reference ? STATS_min : wordlength_reference
margin_high = STATS_max > wordlength_reference ? STATS_max : wordlength_reference
set terminal pngcairo noenhanced size 1000,800 font 'sans,10'
set output outdir.'/study_wordlength.png'
fewest_title = fewest eq "none" ? sprintf("no word length keeps the rest point within %g%s", tolerance, unit) \
    : sprintf("the fewest bits that keep the rest point within %g%s: %s", tolerance, unit, fewest)
set multiplot layout 2,1 title "The design's gains quantized to each coefficient word length: ".fewest_title font ",12"
set grid
set xrange [longest + 0.5:shortest - 0.5]
set xtics 1
# Both panels the same width, their keys beside them.
set lmargin at screen 0.1
set rmargin at screen 0.72
set key outside right top box opaque
if (fewest ne "none") { set arrow 1 from real(fewest), graph 0 to real(fewest), graph 1 nohead lw 2 dt 3 lc rgb "#2ca02c" }
set ylabel offset_label
set format x ""
kept_only(kept, v) = kept != 0 ? v : NaN
lost_only(kept, v) = kept != 0 ? NaN : v
plot wordlength using "bits":(kept_only(column("q15_kept"), column(q15_offset_column))) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "Q15 counts, kept", \
     '' using "bits":(lost_only(column("q15_kept"), column(q15_offset_column))) with points pt 6 ps 2 lw 2 lc rgb "#1f77b4" title "Q15 counts, lost", \
     '' using "bits":(kept_only(column("q31_kept"), column(q31_offset_column))) with linespoints lw 1.5 dt 2 pt 5 lc rgb "#ff7f0e" title "Q31 counts, kept", \
     '' using "bits":(lost_only(column("q31_kept"), column(q31_offset_column))) with points pt 4 ps 2 lw 2 lc rgb "#ff7f0e" title "Q31 counts, lost", \
     tolerance with lines lw 1.5 dt 4 lc rgb "black" title sprintf("tolerance +-%g%s", tolerance, unit), \
     -tolerance with lines lw 1.5 dt 4 lc rgb "black" notitle, \
     NaN with lines lw 2 dt 3 lc rgb "#2ca02c" title "fewest bits"
set ylabel margin_label
set xlabel "coefficient word length (bits)"
set format x "%g"
set yrange [margin_low - 0.1 * (margin_high - margin_low):margin_high + 0.1 * (margin_high - margin_low)]
plot wordlength using "bits":"reference_margin" with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "Q15 counts (gap: lost)", \
     wordlength_reference with lines lw 1.5 dt 4 lc rgb "black" title sprintf("the scenario's reference %g", wordlength_reference), \
     NaN with lines lw 2 dt 3 lc rgb "#2ca02c" title "fewest bits"
unset multiplot
