#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need;
# with --bench, also the peers the benchmarks compare against. Idempotent:
# when everything is present it prints nothing and touches nothing. Runs as root, or through sudo otherwise.
set -euo pipefail

packages=(
    # toolchain
    build-essential g++ cmake ninja-build pkg-config make python3
    # static checks run by make test
    clang-tidy-14
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # codecs, hashing, JSON, formatting
    zlib1g-dev libdeflate-dev libssl-dev openssl nlohmann-json3-dev libfmt-dev
    # real tools the tests check our output against
    tabix unzip tar gzip
    # fragments files over HTTP, Unicode case folding of contig names
    libcurl4-gnutls-dev libicu-dev
    # projection exports as zip archives
    libzip-dev
    # HTTP server and command lines
    libcpp-httplib-dev libdocopt-dev libcli11-dev
    # analysis protocol
    libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
    # the TypeScript declaration tool parses C++ sources
    libclang-14-dev
    # numerics
    libeigen3-dev libspectra-dev libopenblas-dev liblapacke-dev libtbb-dev
)

# Peers that only the benchmarks compare against: installed by `make bench`
# (install-deps.sh --bench), kept out of `make test` and CI.
bench_packages=(
    # the expression benchmark's HDF5 peer
    python3-h5py
    # the differential-expression benchmark's peer (exactTest)
    r-bioc-edger
)
if [ "${1:-}" = "--bench" ]; then
    packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >/dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
