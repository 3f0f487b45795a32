# Four panels over one time axis, the runs' own: pendulum angle, cart position (with the
# reference, when given), drive, each with the fixed-point run and the ideal (binary64 controller)
# run, and their differences.
# Called by tools/plot/plot.sh with fixed, ideal (files of the same times, row for row) and
# reference (the cart's reference as text, "" for none) set; the terminal is chosen there.
# The plant is a linear model whose files give no units: rad, m and s are the natural reading.
set datafile separator whitespace
set multiplot layout 4,1 title "Inverted pendulum on a cart (linear model): fixed-point (Q15) controller against its ideal" font ",13"
set grid
set key top right box opaque
set lmargin 12
set rmargin 12
# The time axis from the first row to the last (a run of one step gets a step's width).
stats fixed using 1 nooutput
set xrange [STATS_min:(STATS_max > STATS_min ? STATS_max : STATS_min + 0.01)]
set format x ""

set title "Pendulum angle"
set ylabel "angle (rad, assumed)"
# A linearization about upright holds for small angles only: beyond about 0.3 rad the model's
# pendulum is no longer a physical one.
plot fixed using 1:2 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:2 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)", \
     0.3 with lines lw 1 dt 3 lc rgb "#777777" title "±0.3 rad: small-angle range of the linear model", \
     -0.3 with lines lw 1 dt 3 lc rgb "#777777" notitle

set title "Cart position"
set key bottom right
set ylabel "position (m, assumed)"
if (strlen(reference) > 0) {
    plot fixed using 1:3 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
         ideal using 1:3 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)", \
         real(reference) with lines lw 1.5 dt 3 lc rgb "#2ca02c" title "reference ".reference
} else {
    plot fixed using 1:3 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
         ideal using 1:3 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)"
}

set title "Drive"
set key top right
set ylabel "drive (model units)"
plot fixed using 1:4 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:4 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)"

# Data row k of one file against data row k of the other (awk reads the CR LF lines as numbers;
# comment and blank lines are no rows).
difference = sprintf("< awk 'FNR == 1 { ++f } /^#/ || NF == 0 { next } f == 1 { ++n; a[n] = $2; p[n] = $3; d[n] = $4; next } { ++k; print $1, a[k] - $2, p[k] - $3, d[k] - $4 }' '%s' '%s'", fixed, ideal)
set title "Fixed-point minus ideal"
set key top right
set ylabel "angle, position difference"
set y2label "drive difference"
set y2tics
set ytics nomirror
set xlabel "time (s)"
set format x "%.1f"
plot difference using 1:2 with lines lw 2 lc rgb "#1f77b4" title "angle", \
     difference using 1:3 with lines lw 2 dt 2 lc rgb "#ff7f0e" title "position", \
     difference using 1:4 axes x1y2 with lines lw 1.5 dt 4 lc rgb "#555555" title "drive (right axis)"

unset multiplot
