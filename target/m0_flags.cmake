# The project's compiler flags for the Cortex-M0, once, for everything built for it: the firmware
# of make pil (and so its cycle count) and the objects make check-integer examines. The CPU option
# comes on top: cortex-m0 (single-cycle multiplier) or cortex-m0.small-multiply (32 cycles).
# -Os: fewer cycles per update than -O2 with the single-cycle multiplier; see the README's section
# on the target. The language standard is the project's, C++20, from the compile features.
set(M0_OPTIMISATION -Os CACHE STRING "The Cortex-M0 optimisation option (the README compares -O2)")
set(M0_TARGET_FLAGS -mthumb ${M0_OPTIMISATION} -ffp-contract=off -fno-exceptions -fno-rtti)
# The two multiplier options, each built: name and CPU.
set(M0_CPU_single cortex-m0)
set(M0_CPU_small cortex-m0.small-multiply)
