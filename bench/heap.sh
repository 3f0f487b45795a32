#!/usr/bin/env bash
# The heap blocks of one whole run of the program, counted by valgrind: the same figures on every
# run of the same binary, however busy the machine. The block size of the C library's stream
# buffer follows the file system, so only the blocks and what is left at exit have goals.
# Usage: bench/heap.sh <program> <most blocks>; fails when the run allocates more blocks, leaves
# any in use at exit, or valgrind finds an error.
set -euo pipefail
program=$(realpath "${1:?usage: heap.sh <program> <most blocks>}")
most=${2:?usage: heap.sh <program> <most blocks>}
if ! command -v valgrind >/dev/null; then
    echo "heap: valgrind not found; install valgrind"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && valgrind --error-exitcode=99 "$program" 2>"$work/valgrind.txt"); then
    cat "$work/valgrind.txt"
    echo "heap: the run failed or valgrind found an error"
    exit 1
fi
usage=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs, .*/\1/p' "$work/valgrind.txt" | tr -d ,)
at_exit=$(sed -n 's/.*in use at exit: \([0-9,]*\) bytes.*/\1/p' "$work/valgrind.txt" | tr -d ,)
summary=$(sed -n 's/.*total heap usage: //p' "$work/valgrind.txt")
if [ -z "$usage" ] || [ -z "$at_exit" ]; then
    cat "$work/valgrind.txt"
    echo "heap: no heap summary from valgrind"
    exit 1
fi
line="whole run, heap: $summary; in use at exit: $at_exit bytes"
if [ "$usage" -le "$most" ] && [ "$at_exit" -eq 0 ]; then
    echo "$line; goal at most $most blocks, none left: met"
else
    echo "$line; goal at most $most blocks, none left: MISSED"
    exit 1
fi
