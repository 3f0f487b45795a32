#!/usr/bin/env bash
# Builds the program and the trace tool in many configurations (compilers, optimisation levels,
# CPUs; foreign ones run under qemu-user) and compares each one's pend.txt and trace byte for byte
# with the native default build. Negative controls force contraction or x87 arithmetic back on:
# they must differ (or be refused by the build), which shows that the comparison can fail.
#
# Usage: tools/matrix.sh [build folder]. Exit status 0 when every result is as expected.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build/matrix}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$out" && out=$(cd "$out" && pwd)

# name | compiler | clang target | CMAKE_CXX_FLAGS | CXX_FLAGS_LAST | runner | expected
# expected: "same", or "differs" for a negative control (a difference or a refused build).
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
    "ctl:gcc-O3-native-fma|g++||-O3 -march=native|-ffp-contract=fast||differs"
    "ctl:clang-O2-native-fma|clang++||-O2 -march=native|-ffp-contract=fast||differs"
    "ctl:clang-O2-native-fp-on|clang++||-O2 -march=native|-ffp-contract=on||differs"
    "ctl:aarch64-gcc-fma|aarch64-linux-gnu-g++||-O2|-ffp-contract=fast|aarch64|differs"
    "ctl:i686-gcc-x87|i686-linux-gnu-g++||-O2|-mfpmath=387|i386|differs"
    "ctl:gcc-fast-math|g++||-O2 -ffast-math|||differs"
)

# Debian packages that provide each runner's emulator and sysroot, for the install hint.
declare -A sysroot=([i386]=/usr/i686-linux-gnu [aarch64]=/usr/aarch64-linux-gnu
                    [arm]=/usr/arm-linux-gnueabihf)
declare -A package=([i686-linux-gnu-g++]=g++-i686-linux-gnu
                    [aarch64-linux-gnu-g++]=g++-aarch64-linux-gnu
                    [arm-linux-gnueabihf-g++]=g++-arm-linux-gnueabihf [clang++]=clang
                    [g++]=g++ [i386]=g++-i686-linux-gnu [aarch64]=g++-aarch64-linux-gnu
                    [arm]=g++-arm-linux-gnueabihf)

# Configures and builds one configuration; returns non-zero when the build fails or is refused.
build() {
    local dir=$1 cxx=$2 target=$3 flags=$4 last=$5
    local args=(-S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCXX_FLAGS_LAST="$last"
                -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON)
    # Without flags: the project's default build (Release); with them, exactly those flags.
    [ -n "$flags" ] && args+=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags")
    [ -n "$target" ] && args+=(-DCMAKE_CXX_COMPILER_TARGET="$target")
    cmake "${args[@]}" >"$dir.log" 2>&1 &&
        cmake --build "$dir" --target questions_4_6 trace -j "$jobs" >>"$dir.log" 2>&1
}

# Runs the program in a fresh folder and the trace tool; leaves pend.txt and trace.txt in $dir.
produce() {
    local dir=$1 runner=$2
    local run=()
    [ -n "$runner" ] && run=("qemu-$runner" -L "${sysroot[$runner]}")
    rm -rf "$dir/out" && mkdir -p "$dir/out" &&
        (cd "$dir/out" && "${run[@]}" "$dir/questions_4_6") &&
        "${run[@]}" "$dir/tools/trace" >"$dir/out/trace.txt"
}

compare() { cmp -s "$1" "$2" && echo same || echo differs; }

ref="$out/native"
if ! build "$ref" c++ "" "" "" || ! produce "$ref" ""; then
    echo "the native default build failed: see $ref.log" >&2
    exit 1
fi

failures=0
missing=()
printf '%-26s %-10s %-10s %-10s %s\n' configuration pend.txt trace expected result
printf '%-26s %-10s %-10s %-10s %s\n' native-default reference reference - -
for entry in "${configs[@]}"; do
    IFS='|' read -r name cxx target flags last runner expected <<<"$entry"
    dir="$out/${name#ctl:}"
    need=()
    command -v "$cxx" >/dev/null || need+=("${package[$cxx]}")
    if [ -n "$runner" ]; then
        command -v "qemu-$runner" >/dev/null || need+=(qemu-user)
        [ -d "${sysroot[$runner]}" ] || need+=("${package[$runner]}")
    fi
    if [ "${#need[@]}" -gt 0 ]; then
        printf '%-26s %-10s %-10s %-10s %s\n' "$name" - - "$expected" "missing: ${need[*]}"
        missing+=("${need[@]}")
        continue
    fi
    if ! build "$dir" "$cxx" "$target" "$flags" "$last"; then
        # Refused means stopped by the project's own floating-point guard, not any failure.
        if grep -q 'float_rules.h.*#error' "$dir.log"; then pend=refused; else pend=failed; fi
        trace=$pend
    elif ! produce "$dir" "$runner"; then
        pend=failed trace=failed
    else
        pend=$(compare "$ref/out/pend.txt" "$dir/out/pend.txt")
        trace=$(compare "$ref/out/trace.txt" "$dir/out/trace.txt")
    fi
    if [ "$expected" = same ]; then
        [ "$pend" = same ] && [ "$trace" = same ] && result=ok || result=FAIL
    else
        # A negative control must be caught: its trace differs or its build is refused.
        [ "$trace" = differs ] || [ "$trace" = refused ] && result="ok (caught)" || result=FAIL
    fi
    [ "$result" = FAIL ] && failures=$((failures + 1))
    printf '%-26s %-10s %-10s %-10s %s\n' "$name" "$pend" "$trace" "$expected" "$result"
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
