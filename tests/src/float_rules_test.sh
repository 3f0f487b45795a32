#!/usr/bin/env bash
# Build-level checks of src/float_rules.h and of the options the build adds by itself.
#
#   float_rules_test.sh refuses MESSAGE CXX [FLAGS...]
#       compiling a file that includes float_rules.h with CXX FLAGS must fail with MESSAGE
#   float_rules_test.sh accepts CXX [FLAGS...]
#       the same compile must succeed
#   float_rules_test.sh adds OPTION FORBIDDEN BUILD_DIR CXX
#       configuring the project with CXX alone puts OPTION on the loop's compile commands, and
#       the loop's object code has no instruction matching the regular expression FORBIDDEN
#
# A compiler (or a --target's sysroot) that is not installed skips the check (status 77), except
# under CI, where it fails.
set -uo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)

need() {
    local cxx=$1
    shift
    local missing=""
    command -v "$cxx" >/dev/null || missing=$cxx
    for flag in "$@"; do
        case $flag in
        --target=*) [ -d "/usr/${flag#--target=}" ] || missing="sysroot /usr/${flag#--target=}" ;;
        esac
    done
    [ -z "$missing" ] && return 0
    echo "not installed: $missing"
    [ -n "${CI:-}" ] && exit 1
    exit 77
}

compile() {
    printf '#include "float_rules.h"\nint main() { return 0; }\n' |
        "$@" -std=c++20 -I "$src/src" -x c++ -fsyntax-only - 2>&1
}

mode=$1
shift
case $mode in
refuses)
    message=$1
    shift
    need "$@"
    if out=$(compile "$@"); then
        echo "accepted, but must be refused: $*"
        exit 1
    fi
    if ! grep -qF -- "$message" <<<"$out"; then
        printf 'refused without the message "%s":\n%s\n' "$message" "$out"
        exit 1
    fi
    echo "refused as expected: $*"
    ;;
accepts)
    need "$@"
    if ! out=$(compile "$@"); then
        printf 'refused, but must be accepted: %s\n%s\n' "$*" "$out"
        exit 1
    fi
    echo "accepted as expected: $*"
    ;;
adds)
    option=$1 forbidden=$2 dir=$3 cxx=$4
    need "$cxx"
    rm -rf "$dir"
    if ! cmake -S "$src" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF \
        -DBUILD_TOOLS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir.log" 2>&1 ||
        ! cmake --build "$dir" --target pendulum >>"$dir.log" 2>&1; then
        echo "the build with $cxx failed:"
        cat "$dir.log"
        exit 1
    fi
    commands=$(grep '"command"' "$dir/compile_commands.json" | grep 'src/plant.cpp')
    if ! grep -qF -- " $option " <<<"$commands"; then
        printf 'the build did not add %s:\n%s\n' "$option" "$commands"
        exit 1
    fi
    found=$("${cxx%g++}objdump" -d "$dir/libpendulum.a" | grep -E -- "$forbidden")
    if [ -n "$found" ]; then
        printf 'the object code still has instructions matching %s:\n%s\n' "$forbidden" \
            "$(head -5 <<<"$found")"
        exit 1
    fi
    echo "the build adds $option, and no instruction matches $forbidden"
    ;;
*)
    echo "usage: $0 refuses MESSAGE CXX [FLAGS...] | accepts CXX [FLAGS...] |" \
        "adds OPTION FORBIDDEN BUILD_DIR CXX" >&2
    exit 2
    ;;
esac
