#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for the given number of seconds.
#   scripts/run-fuzz.sh <build-dir> <seconds>
# Findings (crash-*, leak-*, timeout-*, oom-* inputs) are kept in
# <build-dir>/fuzz/findings-<target>/; the corpus grows in
# <build-dir>/fuzz/corpus-<target>/. Exits non-zero when a target found
# something.
set -euo pipefail

build_dir=${1:?usage: run-fuzz.sh <build-dir> <seconds>}
seconds=${2:?usage: run-fuzz.sh <build-dir> <seconds>}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
jobs=${JOBS:-$(nproc)}

# libFuzzer comes with clang's runtime libraries; install them when missing
# (not part of install-deps.sh: only fuzzing needs them).
if ! command -v clang++ >/dev/null 2>&1; then
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    echo "run-fuzz: installing clang libclang-rt-dev" >&2
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
    -DPELTA_SANITIZE=ON -DPELTA_BUILD_FUZZ=ON -DPELTA_WERROR=OFF -DPELTA_BUILD_TESTS=OFF -DPELTA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target pelta_fuzz -j "$jobs"

status=0
shopt -s nullglob
for target in "$build_dir"/fuzz/fuzz_*; do
    name=$(basename "$target")
    case "$name" in fuzz_seed_*) continue ;; esac
    [ -x "$target" ] || continue
    short=${name#fuzz_}
    corpus="$build_dir/fuzz/corpus-$short"
    findings="$build_dir/fuzz/findings-$short"
    mkdir -p "$corpus" "$findings"
    seed="$build_dir/fuzz/fuzz_seed_$short"
    if [ -x "$seed" ]; then
        "$seed" "$corpus" >/dev/null
    fi
    dict=()
    if [ -f "$source_dir/fuzz/$short.dict" ]; then
        dict=(-dict="$source_dir/fuzz/$short.dict")
    fi
    echo "=== $name for ${seconds}s"
    # Every input runs in well under a second; the 30 s time-out leaves room
    # for a machine busy with other builds, where 10 s gave false time-outs.
    if ! (cd "$findings" && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ASAN_OPTIONS=detect_leaks=1 \
            "$target" "${dict[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
            -rss_limit_mb=2048 -print_final_stats=1 "$corpus"); then
        echo "$name: finding in $findings" >&2
        status=1
    fi
done
exit $status
