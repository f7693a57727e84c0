// bench_fragments: the fragments of a 1 Mb window from a synthetic fragments
// file of 20 million lines, read through its tabix index stored in a
// dataset, against `tabix file chr:start-end | wc -l` on the same file.
//
// The file is generated once into /tmp (bgzip, tabix -p bed) and reused by
// later runs. Each side runs several times; the medians are compared. Last
// line: "ratio: X" = ours / tabix.

#include "bench/bench_peer.h"
#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/testing/pelta_file_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace formats = peltakit::nimbal::formats;

constexpr int kContigs = 4;
constexpr std::int64_t kLinesPerContig = 5'000'000; // 20 million lines in all
constexpr std::int64_t kWindowStart = 40'000'000;
constexpr std::int64_t kWindowEnd = kWindowStart + 1'000'000;
constexpr int kRuns = 9;

const fs::path kDir = "/tmp/pelta-bench-fragments";
const fs::path kGz = kDir / "fragments.tsv.gz";
const fs::path kTbi = kDir / "fragments.tsv.gz.tbi";
const fs::path kDone = kDir / "complete-v1";

// About 50 fragments per kb, 4 contigs of some 100 Mb: a typical
// chromatin-accessibility density.
void Generate() {
    fs::create_directories(kDir);
    std::cerr << "bench_fragments: generating " << kContigs * kLinesPerContig << " lines into " << kGz << "\n";
    bench::FedProgram bgzip({"bgzip", "-@", "4", "-c"}, kGz);
    std::FILE* out = bgzip.in();
    std::mt19937_64 random(7);
    static constexpr char kBases[] = "ACGT";
    std::string buffer;
    buffer.reserve(1 << 20);
    for (int c = 1; c <= kContigs; ++c) {
        std::int64_t start = 0;
        for (std::int64_t i = 0; i < kLinesPerContig; ++i) {
            const std::uint64_t r = random();
            start += static_cast<std::int64_t>(r % 41);
            const std::int64_t end = start + 30 + static_cast<std::int64_t>((r >> 8) % 600);
            char barcode[17];
            std::uint64_t bits = random();
            for (int k = 0; k < 16; ++k) {
                barcode[k] = kBases[bits & 3];
                bits >>= 2;
            }
            barcode[16] = '\0';
            buffer += "chr" + std::to_string(c) + '\t' + std::to_string(start) + '\t' + std::to_string(end) + '\t' +
                      barcode + "-1\t" + std::to_string(1 + (r >> 60) % 4) + '\n';
            if (buffer.size() > (1 << 20) - 256) {
                std::fwrite(buffer.data(), 1, buffer.size(), out);
                buffer.clear();
            }
        }
    }
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    if (!bgzip.Finish() || !bench::run_shell("tabix -f -p bed " + kGz.string())) {
        throw std::runtime_error("bgzip or tabix failed");
    }
    std::FILE* done = std::fopen(kDone.c_str(), "w");
    if (done != nullptr) {
        std::fclose(done);
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    // The dataset below is signed with the test key: the reader must check
    // its sections against that key, whatever key the caller's environment
    // holds.
    peltakit::testing::UseTestSigningKey();
    try {
        if (!fs::exists(kDone) || !fs::exists(kGz) || !fs::exists(kTbi)) {
            Generate();
        }
        // The index as a dataset holds it: a raw block of the .tbi bytes.
        const peltakit::testing::Bytes tbi = peltakit::testing::ReadFile(kTbi);
        peltakit::testing::PeltaFileBuilder b;
        b.BeginSection();
        peltakit::nimbal::NimbalFragmentsIndex record;
        record.Data = peltakit::peltaio::PeltaBlock::FromJson(
            b.AddBlock(tbi, 28, static_cast<std::int64_t>(tbi.size()), 0, peltakit::testing::Compression::Raw));
        b.EndSection(peltakit::testing::SectionObject());
        const fs::path dataset = kDir / "dataset.pelta";
        b.WriteTo(dataset);

        // Ours: what one request does: open the dataset, read the index,
        // open the fragments file, read the window. Theirs: tabix on the same
        // region (1-based, inclusive), counted. The two alternate, so that a
        // busy machine slows both alike.
        const std::string command = "tabix " + kGz.string() + " chr2:" + std::to_string(kWindowStart + 1) + "-" +
                                    std::to_string(kWindowEnd) + " | wc -l";
        std::vector<double> ours;
        std::vector<double> theirs;
        std::size_t our_count = 0;
        std::size_t their_count = 0;
        for (int i = 0; i < kRuns; ++i) {
            auto t0 = Clock::now();
            const auto reader = peltakit::peltaio::NewPeltaReader(dataset.string(), false);
            const formats::TabixIndex index = formats::ReadFragmentsIndex(*reader, record);
            const auto file = peltakit::peltaio::PeltaFile::OpenRead(kGz.string());
            our_count = formats::ReadFragments(index, file, "chr2", kWindowStart, kWindowEnd).size();
            ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

            t0 = Clock::now();
            const peltakit::util::sys::CapturedRun run = bench::capture_shell(command);
            if (run.exit_code != 0 || std::sscanf(run.output.c_str(), "%zu", &their_count) != 1) {
                throw std::runtime_error("tabix run failed");
            }
            theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }

        if (our_count != their_count) {
            std::cerr << "bench_fragments: counts differ: ours " << our_count << ", tabix " << their_count << "\n";
            return 1;
        }
        const double o = Median(ours);
        const double t = Median(theirs);
        std::printf("fragments in chr2:%lld-%lld: %zu\n", static_cast<long long>(kWindowStart),
                    static_cast<long long>(kWindowEnd), our_count);
        std::printf("ours (index + window, median of %d): %.2f ms\n", kRuns, o * 1e3);
        std::printf("tabix | wc -l (median of %d): %.2f ms\n", kRuns, t * 1e3);
        std::printf("ratio: %.3f\n", o / t);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_fragments: " << e.what() << "\n";
        return 1;
    }
}
