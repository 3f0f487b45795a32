# The project's compiler flags for the Cortex-M0, shared by make check-integer and make pil (the
# CPU option comes on top). -Os: fewer cycles per update than -O2 with the single-cycle
# multiplier; see the README's section on the target.
m0_optimisation=-Os
m0_target_flags=(-mthumb "$m0_optimisation" -std=c++20 -ffp-contract=off -fno-exceptions -fno-rtti)
