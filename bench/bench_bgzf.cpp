// Decodes a 256 MiB BGZF block of int32 values whole and by 10,000 random
// element ranges through the container reader, and the same block bytes
// through `bgzip -dc` (one thread). The last line is "ratio: X", our whole
// block decode time over bgzip's.

#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/pelta_copy_writer.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace pio = peltakit::peltaio;
namespace pt = peltakit::testing;
using Clock = std::chrono::steady_clock;

// The size is that of the decoded data: 268,435,456 bytes / 4 bytes per value = 67,108,864 values.
// The MiB/s figures printed in main use a literal 256.0, so a change here must be carried over
// there.
constexpr std::size_t kValues = (std::size_t{256} << 20) / sizeof(std::int32_t);
constexpr int kRanges = 10000;
// Applies to our whole-block decode and to bgzip alike; each side keeps its fastest run.
constexpr int kRepeats = 3;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// Runs argv with standard output and error to /dev/null; returns the exit
/// status, -1 when it could not be started or did not exit normally.
int Run(const std::vector<std::string>& argv) {
    namespace sys = peltakit::util::sys;
    sys::SpawnOptions options;
    options.argv = argv;
    options.search_path = true;
    try {
        return sys::ExitCode(sys::Subprocess::Spawn(options).Wait());
    } catch (const sys::IoError&) {
        return -1;
    }
}

/// Count-like data: mostly small values with a long tail, as matrices and
/// assignments hold.
std::vector<std::int32_t> MakeValues() {
    // The fixed seed gives the same values, and so the same work to decode, on every run.
    std::mt19937_64 rng(20240601);
    std::geometric_distribution<std::int32_t> small(0.3);
    std::vector<std::int32_t> v(kValues);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Indices 0, 97, 194 and so on get a value from 0 to 99,999; the others are geometric with
        // a mean of 0.7 / 0.3, about 2.3. Both draw from one generator, so changing either branch
        // shifts all later values.
        v[i] = (i % 97 == 0) ? static_cast<std::int32_t>(rng() % 100000) : small(rng);
    }
    return v;
}

} // namespace

int main() {
    // The process id keeps benches running at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-bgzf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Removes the directory on each return from main, the early error returns included. Being
    // declared before the readers and the writer, it is destroyed after them. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    // A signed one-section source, then a save with the big block.
    pt::PeltaFileBuilder source;
    source.BeginSection();
    source.EndSection(pt::SectionObject());
    source.WriteTo(dir / "source.pelta");
    const std::vector<std::int32_t> values = MakeValues();
    const auto write_start = Clock::now();
    auto writer = pio::NewPeltaCopyWriter((dir / "source.pelta").string(), (dir / "big.pelta").string(),
                                          pio::SemanticVersion(6, 3, 0), peltakit::testing::TestSigningKey());
    writer->AllocateNewSection();
    // The returned block carries the Start and End offsets that the raw copy below cuts out, and
    // is the handle for both kinds of read.
    const pio::PeltaBlock block =
        writer->WriteBGZFCompressedBlock(values, pio::KindInt32, static_cast<std::int64_t>(values.size()), 0);
    writer->WriteSectionIndex(pt::SectionObject());
    // The readers open this file by path, so it has to be finished first. The write time covers
    // this step too.
    writer->Close();
    const auto write_end = Clock::now();
    std::printf("block: %zu int32 values (%zu MiB), %lld compressed bytes, written in %.3f s\n", values.size(),
                values.size() * 4 >> 20, static_cast<long long>(block.End - block.Start),
                Seconds(write_start, write_end));

    // The block's bytes as a file of their own for bgzip.
    {
        pio::PeltaReader reader((dir / "big.pelta").string(), true, peltakit::testing::TestSigningKey());
        // BGZF is a series of gzip members, so the block's bytes alone are a file bgzip can
        // decode. Closing it before the scope ends flushes the last bytes to disk for that run.
        FILE* out = std::fopen((dir / "block.gz").c_str(), "wb");
        reader.RawCopyRange([&](std::span<const std::uint8_t> b) { std::fwrite(b.data(), 1, b.size(), out); },
                            block.Start, block.End);
        std::fclose(out);
    }

    pio::PeltaReader reader((dir / "big.pelta").string(), true, peltakit::testing::TestSigningKey());
    // Larger than any real time, so the first run always replaces it.
    double ours = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        const auto t0 = Clock::now();
        const pio::BlockValue v = reader.ReadBlockData(block);
        // The clock stops before the comparison, which therefore does not count towards the decode
        // time.
        const auto t1 = Clock::now();
        ours = std::min(ours, Seconds(t0, t1));
        if (std::get<std::vector<std::int32_t>>(v) != values) {
            std::fprintf(stderr, "whole-block decode returned wrong values\n");
            return 1;
        }
    }
    std::printf("ours, whole block: %.3f s (%.0f MiB/s)\n", ours, 256.0 / ours);

    // A generator of its own, also with a fixed seed, so the ranges are the same on every run.
    std::mt19937_64 rng(7);
    std::size_t elements = 0;
    const auto r0 = Clock::now();
    for (int i = 0; i < kRanges; ++i) {
        const auto length = static_cast<std::int64_t>(1 + rng() % 1000);
        // With a length of 1 to 1000, the modulus keeps offset + length below values.size(): for
        // length 1000 the largest offset is 67,107,863 and the range ends before index 67,108,863.
        const auto offset = static_cast<std::int64_t>(rng() % (values.size() - static_cast<std::size_t>(length)));
        const pio::BlockValue v = reader.ReadBlockDataRange(block, offset, length);
        const auto& got = std::get<std::vector<std::int32_t>>(v);
        if (!std::equal(got.begin(), got.end(), values.begin() + offset) ||
            got.size() != static_cast<std::size_t>(length)) {
            std::fprintf(stderr, "range read returned wrong values\n");
            return 1;
        }
        elements += got.size();
    }
    // Unlike the whole-block time, this includes drawing the ranges and checking the results.
    const double ranges = Seconds(r0, Clock::now());
    std::printf("ours, %d random ranges (%zu elements): %.3f s (%.1f us per range)\n", kRanges, elements, ranges,
                ranges / kRanges * 1e6);

    double theirs = 1e300;
    for (int r = 0; r < kRepeats; ++r) {
        const auto t0 = Clock::now();
        // The time spans the whole child process, its start and exit included.
        const int rc = Run({"bgzip", "-dc", "-@", "1", (dir / "block.gz").string()});
        const auto t1 = Clock::now();
        if (rc != 0) {
            std::fprintf(stderr, "bgzip -dc failed (status %d); is tabix installed?\n", rc);
            return 1;
        }
        theirs = std::min(theirs, Seconds(t0, t1));
    }
    std::printf("bgzip -dc -@ 1, whole block: %.3f s (%.0f MiB/s)\n", theirs, 256.0 / theirs);
    // Below 1 means our decode was faster: 0.3 s against 0.6 s gives 0.500.
    std::printf("ratio: %.3f\n", ours / theirs);
    return 0;
}
