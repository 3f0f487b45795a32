# Three panels over one time axis: pendulum angle, cart position (with the 0.9 reference) and
# drive, each with the fixed-point run and the ideal (binary64 controller) run.
# Called by tools/plot.sh with fixed, ideal and out set; the terminal is chosen there.
set datafile separator whitespace
set multiplot layout 3,1 title "Inverted pendulum on a cart: fixed-point (Q15) controller against its ideal" font ",13"
set grid
set key top right box opaque
set lmargin 12
set xrange [0:0.7]
set format x ""

set title "Pendulum angle"
set ylabel "angle"
plot fixed using 1:2 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:2 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)"

set title "Cart position"
set key bottom right
set ylabel "position"
plot fixed using 1:3 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:3 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)", \
     0.9 with lines lw 1.5 dt 3 lc rgb "#2ca02c" title "reference 0.9"

set title "Drive"
set key top right
set ylabel "drive"
set xlabel "time"
set format x "%.1f"
plot fixed using 1:4 with lines lw 2 lc rgb "#1f77b4" title "fixed-point (Q15)", \
     ideal using 1:4 with lines lw 2 dt 2 lc rgb "#d62728" title "ideal (binary64)"

unset multiplot
