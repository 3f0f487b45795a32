#!/usr/bin/env bash
# Builds the program, the trace tool, the map tool and the design tool in many configurations
# (compilers, optimisation levels, CPUs, big-endian ones included; foreign ones run under
# qemu-user, and the native build also on older x86-64 CPU models, so its run-time choice of
# lockstep lanes takes each target) and compares each one's pend.txt, trace, small map's data
# file and the design tool's trace of the example designs of other shapes (designs/dc_motor.toml,
# maglev.toml, quad_tank.toml, cart_pole.toml: continuous plants held at the sample time, an
# unstable one, two drives, the nonlinear cart-pole with its own sine and cosine, every
# controller) byte for byte with the native default build. Negative controls force
# contraction or x87 arithmetic back on, or build for a CPU the build refuses: they must differ or
# be refused, which shows that the comparison and the guards can fail: only their trace is
# compared, so they build the program and the trace tool alone. Configurations run in parallel,
# one per core.
#
# The native default build is the reference: the release tree's programs when its folder is given
# (make matrix builds them there), else built here. The x86-64 CPU models run the reference's
# programs, built once.
#
# Usage: tools/checks/matrix.sh [build folder [reference tree]]. Exit status 0 when every result
# is as expected.
set -uo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$src/build/matrix}
reference_tree=${2:-}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$out" && out=$(cd "$out" && pwd)

# name | compiler | clang target | CMAKE_CXX_FLAGS | CXX_FLAGS_LAST | runner | expected
# expected: "same", or "differs" for a negative control (a difference or a refused build).
# A runner x86_64:MODEL runs the native build (compiler "native": the reference's programs) under
# qemu-x86_64 on that CPU model (qemu64: no SSSE3, the scalar lanes; Penryn: SSSE3; Westmere:
# SSE4; max: AVX2 in qemu 7.2).
configs=(
    "gcc-O0|g++||-O0|||same"
    "gcc-O2|g++||-O2|||same"
    "gcc-O3-native|g++||-O3 -march=native|||same"
    "clang-O0|clang++||-O0|||same"
    "clang-O2-native|clang++||-O2 -march=native|||same"
    "i686-gcc|i686-linux-gnu-g++||-O2||i386|same"
    "i686-clang|clang++|i686-linux-gnu|-O2||i386|same"
    "aarch64-gcc|aarch64-linux-gnu-g++||-O2||aarch64|same"
    "aarch64-clang|clang++|aarch64-linux-gnu|-O2||aarch64|same"
    "armhf-gcc|arm-linux-gnueabihf-g++||-O2||arm|same"
    "s390x-gcc|s390x-linux-gnu-g++||||s390x|same"
    "s390x-clang|clang++|s390x-linux-gnu|-O2||s390x|same"
    "riscv64-gcc|riscv64-linux-gnu-g++||-O2||riscv64|same"
    "ppc64le-gcc|powerpc64le-linux-gnu-g++||||ppc64le|same"
    "ppc64le-clang|clang++|powerpc64le-linux-gnu|-O2||ppc64le|same"
    "mips-gcc|mips-linux-gnu-g++||-O2||mips|same"
    "x86-64-qemu64|native||||x86_64:qemu64|same"
    "x86-64-penryn|native||||x86_64:Penryn|same"
    "x86-64-westmere|native||||x86_64:Westmere|same"
    "x86-64-qemu-max|native||||x86_64:max|same"
    "ctl:gcc-O3-native-fma|g++||-O3 -march=native|-ffp-contract=fast||differs"
    "ctl:clang-O2-native-fma|clang++||-O2 -march=native|-ffp-contract=fast||differs"
    "ctl:clang-O2-native-fp-on|clang++||-O2 -march=native|-ffp-contract=on||differs"
    "ctl:aarch64-gcc-fma|aarch64-linux-gnu-g++||-O2|-ffp-contract=fast|aarch64|differs"
    "ctl:s390x-gcc-fma|s390x-linux-gnu-g++|||-ffp-contract=fast|s390x|differs"
    "ctl:s390x-clang-fma|clang++|s390x-linux-gnu|-O2|-ffp-contract=fast|s390x|differs"
    "ctl:riscv64-gcc-fma|riscv64-linux-gnu-g++||-O2|-ffp-contract=fast|riscv64|differs"
    "ctl:ppc64le-gcc-fma|powerpc64le-linux-gnu-g++|||-ffp-contract=fast|ppc64le|differs"
    "ctl:ppc64le-clang-fma|clang++|powerpc64le-linux-gnu|-O2|-ffp-contract=fast|ppc64le|differs"
    "ctl:mips-gcc-madd4|mips-linux-gnu-g++||-O2|-mmadd4|mips|differs"
    "ctl:m68k-gcc|m68k-linux-gnu-g++||-O2||m68k|differs"
    "ctl:m68k-gcc-68040|m68k-linux-gnu-g++||-O2 -m68040||m68k|differs"
    "ctl:i686-gcc-x87|i686-linux-gnu-g++||-O2|-mfpmath=387|i386|differs"
    "ctl:gcc-fast-math|g++||-O2 -ffast-math|||differs"
)

# Debian packages that provide each runner's emulator and sysroot, for the install hint.
declare -A sysroot=([i386]=/usr/i686-linux-gnu [aarch64]=/usr/aarch64-linux-gnu
                    [arm]=/usr/arm-linux-gnueabihf [s390x]=/usr/s390x-linux-gnu
                    [riscv64]=/usr/riscv64-linux-gnu [ppc64le]=/usr/powerpc64le-linux-gnu
                    [mips]=/usr/mips-linux-gnu [m68k]=/usr/m68k-linux-gnu)
declare -A package=([i686-linux-gnu-g++]=g++-i686-linux-gnu
                    [aarch64-linux-gnu-g++]=g++-aarch64-linux-gnu
                    [arm-linux-gnueabihf-g++]=g++-arm-linux-gnueabihf [clang++]=clang
                    [g++]=g++ [i386]=g++-i686-linux-gnu [aarch64]=g++-aarch64-linux-gnu
                    [arm]=g++-arm-linux-gnueabihf)
for triplet in s390x-linux-gnu riscv64-linux-gnu powerpc64le-linux-gnu mips-linux-gnu \
               m68k-linux-gnu; do
    package[$triplet-g++]=g++-$triplet
done
package+=([s390x]=g++-s390x-linux-gnu [riscv64]=g++-riscv64-linux-gnu
          [ppc64le]=g++-powerpc64le-linux-gnu [mips]=g++-mips-linux-gnu [m68k]=g++-m68k-linux-gnu)

# Configures one configuration and builds the programs named after its first six arguments with
# $6 build jobs; returns non-zero when the build fails or is refused. Ninja: configuring (its
# compiler checks) and a build with nothing to do cost less than with make, and 34 trees are
# configured. The programs need no Python, so none is looked for.
build() {
    local dir=$1 cxx=$2 target=$3 flags=$4 last=$5 build_jobs=$6
    shift 6
    local args=(-G Ninja -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCXX_FLAGS_LAST="$last"
                -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
    # Without flags: the project's default build (Release); with them, exactly those flags.
    [ -n "$flags" ] && args+=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags")
    [ -n "$target" ] && args+=(-DCMAKE_CXX_COMPILER_TARGET="$target")
    # A tree another generator made is made again.
    [ ! -f "$dir/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt" ||
        rm -rf "$dir"
    cmake "${args[@]}" >"$dir.log" 2>&1 &&
        cmake --build "$dir" --target "$@" -j "$build_jobs" >>"$dir.log" 2>&1
}

# The designs the design tool runs.
design_files=("$src/designs/dc_motor.toml" "$src/designs/maglev.toml" "$src/designs/quad_tank.toml"
              "$src/designs/cart_pole.toml")

# Runs the programs of $3/bin, the program in a fresh folder, the trace tool and, unless $4 is
# "nomap", the map tool and the design tool; leaves pend.txt, trace.txt, map.dat and designs.txt
# in $dir/out.
produce() {
    local dir=$1 runner=$2 bin=$3/bin map=${4:-map}
    local run=()
    case $runner in
    "") ;;
    x86_64:*) run=(qemu-x86_64 -cpu "${runner#x86_64:}") ;;
    *) run=("qemu-$runner" -L "${sysroot[$runner]}") ;;
    esac
    rm -rf "$dir/out" && mkdir -p "$dir/out" &&
        (cd "$dir/out" && "${run[@]}" "$bin/questions_4_6") &&
        "${run[@]}" "$bin/trace" >"$dir/out/trace.txt" &&
        { [ "$map" = nomap ] ||
            { "${run[@]}" "$bin/map_trace" >"$dir/out/map.dat" 2>"$dir/out/map_trace.log" &&
                "${run[@]}" "$bin/design_trace" "${design_files[@]}" >"$dir/out/designs.txt"; }; }
}

compare() { cmp -s "$1" "$2" && echo same || echo differs; }

# Every configuration builds the map tool, which needs Highway's headers, and the design tool,
# which needs toml++'s, and builds with Ninja.
if [ ! -f /usr/include/hwy/highway.h ]; then
    echo "matrix: the map tool needs Highway; install it with: apt-get install libhwy-dev" >&2
    exit 1
fi
if [ ! -f /usr/include/toml++/toml.h ]; then
    echo "matrix: the design tool needs toml++; install it with:" \
        "apt-get install libtomlplusplus-dev" >&2
    exit 1
fi
if ! command -v ninja >/dev/null; then
    echo "matrix: the builds need Ninja; install it with: apt-get install ninja-build" >&2
    exit 1
fi

ref="$out/native"
if [ -n "$reference_tree" ]; then
    ref_build=$(cd "$reference_tree" && pwd)
    for program in questions_4_6 trace map_trace design_trace; do
        [ -x "$ref_build/bin/$program" ] ||
            { echo "matrix: the reference tree has no bin/$program: build it first" >&2; exit 1; }
    done
    produce "$ref" "" "$ref_build" ||
        { echo "matrix: the reference programs of $ref_build failed" >&2; exit 1; }
else
    ref_build=$ref
    if ! build "$ref" c++ "" "" "" "$jobs" questions_4_6 trace map_trace design_trace ||
        ! produce "$ref" "" "$ref"; then
        echo "the native default build failed: see $ref.log" >&2
        exit 1
    fi
fi

# Builds, runs and compares one configuration; leaves its row of the table in $dir.row.
check() {
    local name=$1 cxx=$2 target=$3 flags=$4 last=$5 runner=$6 expected=$7 dir=$8
    local pend trace map=- designs=- lanes result maps=map
    local programs=(questions_4_6 trace map_trace design_trace)
    # A negative control is judged on its trace: its map and designs are not built.
    [ "$expected" = same ] || { programs=(questions_4_6 trace); maps=nomap; }
    local built=$dir
    if [ "$cxx" = native ]; then
        built=$ref_build
        echo "the reference's programs: $ref_build/bin" >"$dir.log"
    fi
    if [ "$cxx" != native ] && ! build "$dir" "$cxx" "$target" "$flags" "$last" 1 "${programs[@]}"; then
        # Refused means stopped by the project's own floating-point guard, not any failure.
        if grep -q 'float_rules.h:[0-9]*:[0-9]*: error' "$dir.log"; then pend=refused; else pend=failed; fi
        trace=$pend map=$pend designs=$pend
    elif ! produce "$dir" "$runner" "$built" "$maps"; then
        pend=failed trace=failed map=failed designs=failed
    else
        pend=$(compare "$ref/out/pend.txt" "$dir/out/pend.txt")
        trace=$(compare "$ref/out/trace.txt" "$dir/out/trace.txt")
        if [ "$maps" != nomap ]; then
            map=$(compare "$ref/out/map.dat" "$dir/out/map.dat")
            designs=$(compare "$ref/out/designs.txt" "$dir/out/designs.txt")
        fi
    fi
    # The lanes the map ran on, from the map tool's report.
    lanes=$(sed -n 's/^map_trace: \([A-Z0-9_]*\) lanes.*/\1/p' "$dir/out/map_trace.log" 2>/dev/null)
    if [ "$expected" = same ]; then
        [ "$pend" = same ] && [ "$trace" = same ] && [ "$map" = same ] && [ "$designs" = same ] &&
            result=ok || result=FAIL
    else
        # A negative control must be caught: its trace differs or its build is refused.
        [ "$trace" = differs ] || [ "$trace" = refused ] && result="ok (caught)" || result=FAIL
    fi
    printf '%-26s %-10s %-10s %-10s %-10s %-8s %-10s %s\n' "$name" "$pend" "$trace" "$map" \
        "$designs" "${lanes:--}" "$expected" "$result" >"$dir.row"
}

# Every configuration with its toolchain starts at once, up to one per core (each builds on one
# core); the rows are printed in table order when all are done.
missing=()
for entry in "${configs[@]}"; do
    IFS='|' read -r name cxx target flags last runner expected <<<"$entry"
    dir="$out/${name#ctl:}"
    rm -f "$dir.row"
    need=()
    [ "$cxx" = native ] || command -v "$cxx" >/dev/null || need+=("${package[$cxx]}")
    case $runner in
    "") ;;
    x86_64:*) command -v qemu-x86_64 >/dev/null || need+=(qemu-user) ;;
    *)
        command -v "qemu-$runner" >/dev/null || need+=(qemu-user)
        [ -d "${sysroot[$runner]}" ] || need+=("${package[$runner]}")
        ;;
    esac
    if [ "${#need[@]}" -gt 0 ]; then
        printf '%-26s %-10s %-10s %-10s %-10s %-8s %-10s %s\n' "$name" - - - - - "$expected" \
            "missing: ${need[*]}" >"$dir.row"
        missing+=("${need[@]}")
        continue
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    check "$name" "$cxx" "$target" "$flags" "$last" "$runner" "$expected" "$dir" &
done
wait

failures=0
# The reference itself against the committed hashes that make check-trace and make test use.
committed=$(head -1 "$src/reference/pins/trace.sha256")
if [ "$(sha256sum <"$ref/out/trace.txt" | cut -d' ' -f1)" != "$committed" ]; then
    echo "the native trace differs from the committed hash in reference/pins/trace.sha256"
    failures=$((failures + 1))
fi
committed=$(head -1 "$src/reference/pins/map_trace.sha256")
if [ "$(sha256sum <"$ref/out/map.dat" | cut -d' ' -f1)" != "$committed" ]; then
    echo "the native map differs from the committed hash in reference/pins/map_trace.sha256"
    failures=$((failures + 1))
fi
native_lanes=$(sed -n 's/^map_trace: \([A-Z0-9_]*\) lanes.*/\1/p' "$ref/out/map_trace.log")
printf '%-26s %-10s %-10s %-10s %-10s %-8s %-10s %s\n' configuration pend.txt trace map designs \
    lanes expected result
printf '%-26s %-10s %-10s %-10s %-10s %-8s %-10s %s\n' native-default reference reference \
    reference reference "$native_lanes" - -
for entry in "${configs[@]}"; do
    IFS='|' read -r name _ <<<"$entry"
    row="$out/${name#ctl:}.row"
    if [ -f "$row" ]; then cat "$row"; else printf '%-26s %s\n' "$name" "no result: FAIL"; fi
    if [ ! -f "$row" ] || grep -q 'FAIL$' "$row"; then failures=$((failures + 1)); fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    hint=$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')
    echo "toolchains missing; install them with: apt-get install $hint"
    [ -n "${CI:-}" ] && failures=$((failures + 1))
fi
if [ "$failures" -gt 0 ]; then
    echo "matrix: $failures unexpected result(s); build logs are in $out"
    exit 1
fi
echo "matrix: every configuration as expected"
