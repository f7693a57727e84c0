#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need;
# with --bench, also the peers the benchmarks compare against. Idempotent:
# when everything is present it prints nothing and touches nothing. Runs as root, or through sudo otherwise.
set -euo pipefail

packages=(
    # toolchain
    build-essential g++ cmake ninja-build pkg-config make python3
    # static checks run by make test
    clang-tidy-14 clang-format-15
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
    # the data server's allocator, made for many threads
    libjemalloc-dev
    # analysis protocol
    libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
    # the TypeScript declaration tool parses C++ sources
    libclang-14-dev
    # repertoire working databases, and the sqlite3 shell the tests compare with
    libsqlite3-dev sqlite3
    # flat hash maps (cut sites of peak shapes)
    libabsl-dev
    # tissue images and slide designs; real TIFF and image tools the tests read our files with
    libtiff-dev libpng-dev libjpeg62-turbo-dev libtiff-tools imagemagick
    # numerics
    libeigen3-dev libspectra-dev libopenblas-dev liblapacke-dev libtbb-dev
    # analysis server: logging and its YAML configuration
    libspdlog-dev libyaml-cpp-dev
    # image registration, and the TIFF writer of its tests
    libinsighttoolkit5-dev libtiff-dev
    # the independent analysis-protocol client of the server's tests;
    # grpc_tools.protoc imports pkg_resources, which python3-grpc-tools does
    # not depend on
    python3-grpcio python3-grpc-tools python3-pkg-resources
)

# Peers that only the benchmarks compare against: installed by `make bench`
# (install-deps.sh --bench), kept out of `make test` and CI.
bench_packages=(
    # the expression benchmark's HDF5 peer
    python3-h5py
    # the differential-expression benchmark's peers (exactTest, FindAllMarkers)
    # and the analysis benchmark's (normalisation, PCA, clustering, UMAP, t-SNE)
    r-bioc-edger r-cran-seurat
    # the embedding benchmarks' peers (UMAP, Barnes-Hut t-SNE)
    r-cran-uwot r-cran-rtsne
    # the PCA, graph-clustering and k-means benchmarks' peers (randomized_svd,
    # NearestNeighbors, KMeans; community_multilevel)
    python3-numpy python3-scipy python3-sklearn python3-igraph
    # the image import benchmark's peer (vips resize)
    libvips-tools
    # the HTTP load generator of the concurrent-load benchmark
    wrk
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
