#!/usr/bin/env bash
# Runs every benchmark: the bench_* programs the build put in build/bin and
# the bench_* scripts in bench/. Each prints its own figures; one that compares
# with a peer ends with a line "ratio: X" (ours / theirs).
set -uo pipefail
build_dir=${1:-build}
status=0
shopt -s nullglob
for b in "$build_dir"/bin/bench_* bench/bench_*; do
    [ -x "$b" ] && [ -f "$b" ] || continue
    case "$b" in *.cpp|*.h) continue ;; esac
    echo "=== $(basename "$b")"
    if ! PELTA_BUILD_BIN="$build_dir/bin" "$b"; then
        echo "$(basename "$b") failed" >&2
        status=1
    fi
done
exit $status
