# Four panels over one time axis: pendulum angle, cart position (with the 0.9 reference), drive,
# each with the fixed-point run and the ideal (binary64 controller) run, and their differences.
# Called by tools/plot/plot.sh with fixed and ideal set; the terminal is chosen there.
# The plant is a linear model whose files give no units: rad, m and s are the natural reading.
set datafile separator whitespace
set multiplot layout 4,1 title "Inverted pendulum on a cart (linear model): fixed-point (Q15) controller against its ideal" font ",13"
set grid
set key top right box opaque
set lmargin 12
set rmargin 12
set xrange [0:0.7]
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
plot fixed using 1:3 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:3 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)", \
     0.9 with lines lw 1.5 dt 3 lc rgb "#2ca02c" title "reference 0.9"

set title "Drive"
set key top right
set ylabel "drive (model units)"
plot fixed using 1:4 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:4 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)"

# Line k of one file against line k of the other (awk reads the CR LF lines as numbers).
difference = sprintf("< awk 'FNR == NR { a[FNR] = $2; p[FNR] = $3; d[FNR] = $4; next } { print $1, a[FNR] - $2, p[FNR] - $3, d[FNR] - $4 }' '%s' '%s'", fixed, ideal)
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
