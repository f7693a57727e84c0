// bench_peak_shape: POST /nimbal/peaks/shape of a running peltaserver for a
// 1 Mb window of a synthetic 20-million-fragment file with 10 clusters
// (10,000 barcodes, each in one cluster), against `tabix` of the same window
// piped into a Python recount of the cut sites per cluster
// (bench_peak_shape_recount.py).
//
// The fragments file (bgzip, tabix -p bed) and the dataset (an "ATAC" run,
// peaks, the peak matrix and the fragments index) are generated once into
// /tmp. Both sides run several times, alternating; the cut-site totals of
// each cluster are compared. Last line: "ratio: X" = our median / the peer's.
#include "bench/bench_peer.h"
#include "bench/bench_server.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using Clock = std::chrono::steady_clock;

// Compares the time of one peak-shape request with that of a tabix and Python pipeline that counts
// the same cut sites. Generate builds the input once: a compressed and indexed fragments file, a
// dataset that includes the index, and a barcode list for the pipeline. After that, main sends the
// same request to one server in every round and runs the pipeline right behind it. The first round
// supplies the totals that are compared for each cluster, the later ones the times. A mismatch
// ends the program without a ratio.
constexpr int kContigs = 4;
constexpr std::int64_t kLinesPerContig = 5'000'000;
// Has to lie beyond the fragments of a contig: starts advance by 20 on average, so 5,000,000 lines
// reach about 100 million.
constexpr std::int64_t kContigLength = 110'000'000;
constexpr std::int64_t kBinWidth = 1000;
constexpr std::int64_t kBarcodes = 10'000;
constexpr int kClusters = 10;
// At the spacing below, the last of the 500 peaks covers 99,800,001 to 99,800,500, still inside
// the contig.
constexpr std::int64_t kPeaksPerContig = 500;
constexpr std::int64_t kPeakSpacing = 200'000;
constexpr std::int64_t kWindowStart = 40'000'001;
constexpr std::int64_t kWindowEnd = 41'000'000;
// An odd number, so that the median is a measured value.
constexpr int kRuns = 9;

const fs::path kDir = "/tmp/pelta-bench-peak-shape";
// The marker main looks for. Changing its name makes the next run generate everything again, which
// is needed once Generate writes different data.
const fs::path kDone = kDir / "complete-v1";

// Spells the low 32 bits of x, two bits a letter from the lowest up. The multiplier is odd, so
// different b below 2^32 give different barcodes. For b = 0, x is 12345 and the result
// CGTAAATAAAAAAAAA-1.
std::string Barcode(std::int64_t b) {
    static constexpr char kBases[] = "ACGT";
    std::string s(16, 'A');
    std::uint64_t x = static_cast<std::uint64_t>(b) * 2654435761ULL + 12345;
    for (char& c : s) {
        c = kBases[x & 3];
        x >>= 2;
    }
    return s + "-1";
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The steps depend on each other: tabix needs the finished fragments file, the dataset needs the
// index tabix writes, and the marker comes last. A failure that throws leaves no marker, so the
// next run starts over.
void Generate() {
    fs::create_directories(kDir);
    const fs::path gz = kDir / "atac_fragments.tsv.gz";
    std::cerr << "bench_peak_shape: generating " << kContigs * kLinesPerContig << " fragments into " << gz << "\n";
    bench::FedProgram bgzip({"bgzip", "-@", "4", "-c"}, gz);
    std::FILE* out = bgzip.in();
    // The fixed seed repeats the same data on each generation. The peak counts further down draw
    // from the same generator, so an extra draw in the fragment loop changes them too.
    std::mt19937_64 random(11);
    std::vector<std::string> barcodes;
    for (std::int64_t b = 0; b < kBarcodes; ++b) {
        barcodes.push_back(Barcode(b));
    }
    std::string buffer;
    buffer.reserve(1 << 20);
    for (int c = 1; c <= kContigs; ++c) {
        std::int64_t start = 0;
        for (std::int64_t i = 0; i < kLinesPerContig; ++i) {
            const std::uint64_t r = random();
            // The step is 0 to 40 and never negative, which keeps the lines sorted by start within
            // a contig, as tabix requires.
            start += static_cast<std::int64_t>(r % 41);
            // Gives lengths from 30 to 629.
            const std::int64_t end = start + 30 + static_cast<std::int64_t>((r >> 8) % 600);
            // One fragment in twenty comes from a barcode the dataset does not hold.
            const std::uint64_t pick = random();
            const std::string barcode = pick % 20 == 0 ? "TTTTTTTTTTTTTTTT-9" : barcodes[pick % kBarcodes];
            buffer += "chr" + std::to_string(c) + '\t' + std::to_string(start) + '\t' + std::to_string(end) + '\t' +
                      barcode + '\t' + std::to_string(1 + (r >> 60) % 4) + '\n';
            // Flushing 256 bytes before the reserved size leaves room for the next line, which is
            // far shorter than that, so the buffer does not have to grow.
            if (buffer.size() > (1 << 20) - 256) {
                std::fwrite(buffer.data(), 1, buffer.size(), out);
                buffer.clear();
            }
        }
    }
    std::fwrite(buffer.data(), 1, buffer.size(), out);
    // Finish comes first because tabix has to read a complete file; if it fails, tabix is not
    // started.
    if (!bgzip.Finish() || !bench::run_shell("tabix -f -p bed " + gz.string())) {
        throw std::runtime_error("bgzip or tabix failed");
    }

    // The dataset: peaks every 200 kb on every contig, each in a few barcodes.
    pt::ordered_json scaffold = {
        {"name", "GRCh38"}, {"contigs", pt::ordered_json::array()}, {"species", pt::ordered_json::array()}};
    for (int c = 1; c <= kContigs; ++c) {
        const std::string name = "chr" + std::to_string(c);
        scaffold["contigs"].push_back({{"name", name},
                                       {"bins", kContigLength / kBinWidth},
                                       {"binWidth", kBinWidth},
                                       {"pos", {{"chrom", name}, {"start", 1}, {"end", kContigLength}}}});
    }
    pt::CountMatrix m;
    std::vector<std::uint32_t> contigs, starts, ends;
    for (int c = 0; c < kContigs; ++c) {
        for (std::int64_t p = 0; p < kPeaksPerContig; ++p) {
            // Both ends belong to the peak, so it spans 500 positions: p = 2 gives 400001-400500.
            const std::int64_t s = 1 + p * kPeakSpacing;
            const std::string id =
                "chr" + std::to_string(c + 1) + ":" + std::to_string(s) + "-" + std::to_string(s + 499);
            m.FeatureIds.push_back(id);
            m.FeatureNames.push_back(id);
            m.FeatureTypes.push_back("Peaks");
            // Contigs are referred to by their position in the scaffold, counted from 0, while
            // their names count from 1: chr1 is 0.
            contigs.push_back(static_cast<std::uint32_t>(c));
            starts.push_back(static_cast<std::uint32_t>(s));
            ends.push_back(static_cast<std::uint32_t>(s + 499));
        }
    }
    // This order fixes what a barcode index means: the cluster indices main sends count in it, and
    // barcodes.txt repeats it.
    for (std::int64_t b = 0; b < kBarcodes; ++b) {
        m.Barcodes.push_back(barcodes[static_cast<std::size_t>(b)]);
    }
    m.Counts.assign(m.FeatureIds.size(), std::vector<double>(kBarcodes, 0.0));
    for (std::size_t f = 0; f < m.Counts.size(); ++f) {
        for (int k = 0; k < 50; ++k) {
            // A column drawn twice is overwritten, so a peak has at most 50 barcodes. Since C++17
            // the right side is evaluated first: the count is drawn before the column.
            m.Counts[f][random() % kBarcodes] = 1.0 + static_cast<double>(random() % 3);
        }
    }
    pt::NimbalFileBuilder builder;
    builder.AddRun("bench", "ATAC", std::nullopt, scaffold);
    pt::MatrixOptions mo;
    mo.Csc = false;
    mo.UmiCounts = false;
    builder.AddMatrix(m, mo);
    builder.AddPeakLocations("peaks", scaffold, contigs, starts, ends);
    builder.AddFragmentsIndex("fragments", ReadBytes(kDir / "atac_fragments.tsv.gz.tbi"));
    builder.WriteTo(kDir / "atac.nimbal");
    // The recount is given this list and the number of clusters, not the clusters' indices.
    std::ofstream barcode_list(kDir / "barcodes.txt");
    for (std::int64_t b = 0; b < kBarcodes; ++b) {
        barcode_list << barcodes[static_cast<std::size_t>(b)] << '\n';
    }
    std::ofstream(kDone) << "done\n";
}

// Sorts its own copy, so the caller's order is kept. The vector must not be empty; nine values
// give the fifth smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    try {
        if (!fs::exists(kDone)) {
            Generate();
        }

        nlohmann::json clusters = nlohmann::json::array();
        for (int c = 0; c < kClusters; ++c) {
            std::vector<std::int64_t> indices;
            // Deals the barcodes out in turn, so each is in exactly one cluster: c = 3 takes 3,
            // 13, 23 up to 9993, 1,000 in all.
            for (std::int64_t b = c; b < kBarcodes; b += kClusters) {
                indices.push_back(b);
            }
            clusters.push_back({{"name", "Cluster " + std::to_string(c + 1)},
                                {"indices", indices},
                                {"color", {10 * c, 20, 30}},
                                {"visible", true}});
        }
        const std::string body =
            nlohmann::json({{"Ranges", {"chr2:" + std::to_string(kWindowStart) + "-" + std::to_string(kWindowEnd)}},
                            {"clusters", clusters}})
                .dump();

        bench::ServerProcess server(PELTASERVER_PATH);
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(300, 0);
        const std::string target =
            "/nimbal/peaks/shape?Path=" + httplib::detail::encode_query_param((kDir / "atac.nimbal").string());

        // The window our answer covers is [kWindowStart, kWindowEnd) of the
        // file's 0-based coordinates: tabix's 1-based region one further on.
        const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // The added 1 turns a 0-based start into a 1-based one: position 40,000,001 becomes
        // 40,000,002. The end stays, because an excluded 0-based end equals an included 1-based
        // end.
        const std::string peer = "tabix " + (kDir / "atac_fragments.tsv.gz").string() +
                                 " chr2:" + std::to_string(kWindowStart + 1) + "-" + std::to_string(kWindowEnd) +
                                 " | " + python + " '" + PELTA_SOURCE_DIR + "/bench/bench_peak_shape_recount.py' '" +
                                 (kDir / "barcodes.txt").string() + "' " + std::to_string(kClusters);

        std::vector<double> ours, theirs;
        std::vector<long long> our_totals(kClusters, 0), their_totals(kClusters, 0);
        for (int r = 0; r <= kRuns; ++r) {
            auto t0 = Clock::now();
            const auto answer = client.Post(target, {{"Host", "127.0.0.1"}}, body, "application/json");
            // Taken before the status check and without parsing the JSON, so it covers the HTTP
            // exchange alone.
            const double mine = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!answer || answer->status != 200) {
                throw std::runtime_error("POST /nimbal/peaks/shape failed: " +
                                         (answer ? std::to_string(answer->status) + " " + answer->body : "no answer"));
            }
            // The peer's time includes starting the shell, tabix and Python as well as reading the
            // totals.
            t0 = Clock::now();
            const peltakit::util::sys::CapturedRun run = bench::capture_shell(peer);
            std::istringstream output(run.output);
            std::vector<long long> totals;
            long long total = 0;
            while (output >> total) {
                totals.push_back(total);
            }
            // Exactly one total per cluster is expected; missing numbers or text that stops the
            // reading early show up as a wrong count.
            if (run.exit_code != 0 || totals.size() != static_cast<std::size_t>(kClusters)) {
                throw std::runtime_error("the tabix peer failed");
            }
            const double peer_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (r == 0) {
                const nlohmann::json shapes = nlohmann::json::parse(answer->body)["shapes"];
                for (int c = 0; c < kClusters; ++c) {
                    // The answer holds counts by position, so they are added up to one total per
                    // cluster, in the order the clusters were sent.
                    for (const auto& [position, count] : shapes[static_cast<std::size_t>(c)].items()) {
                        our_totals[static_cast<std::size_t>(c)] += count.get<long long>();
                    }
                }
                their_totals = totals;
                continue; // the first round warms the caches and is checked, not timed
            }
            ours.push_back(mine);
            theirs.push_back(peer_seconds);
        }
        // Compared cluster by cluster, so that errors in two clusters cannot cancel out as they
        // could in one grand total.
        if (our_totals != their_totals) {
            std::cerr << "bench_peak_shape: cut-site totals differ from the recount\n";
            return 1;
        }
        long long sites = 0;
        for (long long t : our_totals) {
            sites += t;
        }
        std::printf("cut sites in chr2:%lld-%lld over %d clusters: %lld\n", static_cast<long long>(kWindowStart),
                    static_cast<long long>(kWindowEnd), kClusters, sites);
        std::printf("POST /nimbal/peaks/shape over HTTP (median of %d): %.2f ms\n", kRuns, Median(ours) * 1e3);
        std::printf("tabix | python recount (median of %d): %.2f ms\n", kRuns, Median(theirs) * 1e3);
        std::printf("ratio: %.3f\n", Median(ours) / Median(theirs));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_peak_shape: " << e.what() << "\n";
        return 1;
    }
}
