#!/usr/bin/env bash
# Runs every benchmark: the bench_* programs the build put in build/bin and
# the bench_* scripts in bench/. Each prints its own figures; one that compares
# with a peer ends with a line "ratio: X" (ours / theirs).
set -uo pipefail
build_dir=${1:-build}
status=0
# Absolute, as under ctest: a benchmark may start the build's programs from
# a working directory of its own.
bin_dir=$(cd "$build_dir/bin" 2>/dev/null && pwd) || { echo "run-benches: no $build_dir/bin" >&2; exit 1; }
shopt -s nullglob
for b in "$build_dir"/bin/bench_* bench/bench_*; do
    [ -x "$b" ] && [ -f "$b" ] || continue
    case "$b" in *.cpp|*.h) continue ;; esac
    echo "=== $(basename "$b")"
    if ! PELTA_BUILD_BIN="$bin_dir" "$b"; then
        echo "$(basename "$b") failed" >&2
        status=1
    fi
done
exit $status
