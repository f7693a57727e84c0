// bench_gene_route: GET /nimbal/genes/exp of a running peltaserver for the
// heaviest gene of a synthetic dataset of 1,000,000 barcodes by 20,000
// features holding about 10^8 stored values (BGZF blocks, generated once into
// /tmp), end to end over HTTP with the JSON answer, against the h5py read of
// the same gene's values from an HDF5 file of the same counts
// (bench_expression_h5py.py, column-compressed by feature).
//
// Prints the median time of each side and the answer's size; the last line
// is "ratio: X" = our median / the peer's median.
//
// Options: --barcodes N, --features N, --repeats N.
#include "bench/bench_peer.h"
#include "bench/bench_server.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using Clock = std::chrono::steady_clock;

struct Options {
    std::int64_t barcodes = 1000000;
    std::int64_t features = 20000;
    int repeats = 9;
};

// Reads strict name and value pairs. The check for a value comes before the name is looked at, so
// a lone trailing word is reported as needing a value even when it is no known option. Text that
// std::stoll cannot read as a number throws, and main prints that message and returns 1.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            throw std::runtime_error(a + " needs a value");
        }
        const std::int64_t v = std::stoll(argv[++i]);
        if (a == "--barcodes") {
            o.barcodes = v;
        } else if (a == "--features") {
            o.features = v;
        } else if (a == "--repeats") {
            o.repeats = static_cast<int>(v);
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    // Later code relies on these minimums: Generate reads pointers[1], which exists only with at
    // least one feature, and Median indexes into its input, which is empty when there are no
    // repeats.
    if (o.barcodes < 1 || o.features < 1 || o.repeats < 1) {
        throw std::runtime_error("sizes must be positive");
    }
    return o;
}

// Dumps the elements as they lie in memory, with no header or count: native byte order and
// sizeof(T_) bytes each, which is 8 for both std::int64_t and double. A reader must know the type
// and derive the length from the file size.
template <class T_>
void WriteRaw(const fs::path& path, const std::vector<T_>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T_)));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// Feature f holds a share min(0.9, 0.75 (f + 1)^-0.6) of the barcodes:
/// some 98 stored values per barcode in all, 900,000 for feature 0.
void Generate(const Options& o, const fs::path& dir, std::int64_t& heaviest_count, double& heaviest_sum) {
    // The fixed seed makes repeated generation with the same sizes and standard library give the
    // same matrix.
    std::mt19937_64 rng(20241226);
    // Feature f owns the entries from pointers[f] up to, but not including, pointers[f + 1] in
    // indices and values. The leading 0 makes that hold for feature 0 too, so the array ends with
    // features + 1 entries.
    std::vector<std::int64_t> pointers{0};
    std::vector<std::int64_t> indices;
    std::vector<double> values;
    // Reserving 100 entries per barcode avoids repeated regrowth of very large arrays: at the
    // default sizes each of the two takes 800 MB.
    indices.reserve(static_cast<std::size_t>(o.barcodes) * 100);
    values.reserve(static_cast<std::size_t>(o.barcodes) * 100);
    for (std::int64_t f = 0; f < o.features; ++f) {
        // The share falls with f. Feature 0 gets 0.75, and feature 31 gets 0.75 / 32^0.6 = 0.75 /
        // 8 = 0.09375, or about 93,750 of 1,000,000 barcodes.
        const double p = std::min(0.9, 0.75 * std::pow(static_cast<double>(f + 1), -0.6));
        std::geometric_distribution<std::int64_t> skip(p);
        std::geometric_distribution<int> count(0.5);
        // Draws the gap to the next stored barcode instead of one trial per barcode, which gives
        // the same distribution with work proportional to the stored values. The added 1 keeps the
        // indices strictly increasing, so no barcode appears twice within a feature.
        for (std::int64_t b = skip(rng); b < o.barcodes; b += 1 + skip(rng)) {
            indices.push_back(b);
            // Values start at 1 and average 2. None may be zero, because main counts the nonzero
            // numbers in the answer and compares that with the stored count.
            values.push_back(1.0 + count(rng));
        }
        pointers.push_back(static_cast<std::int64_t>(values.size()));
    }
    // Feature 0 has the largest share, and since pointers[0] is 0, pointers[1] is both its end and
    // its count. The count and sum become the reference for checking the server's answer.
    heaviest_count = pointers[1];
    heaviest_sum = 0;
    for (std::int64_t k = 0; k < pointers[1]; ++k) {
        heaviest_sum += values[static_cast<std::size_t>(k)];
    }
    std::cerr << "bench_gene_route: " << values.size() << " stored values\n";
    WriteRaw(dir / "pointers.bin", pointers);
    WriteRaw(dir / "indices.bin", indices);
    WriteRaw(dir / "values.bin", values);

    std::vector<std::string> ids, barcodes;
    char text[32];
    for (std::int64_t f = 0; f < o.features; ++f) {
        // Pads the feature number to 11 digits, so feature 0 becomes ENSG00000000000, the gene
        // that main requests. Changing this format means changing that query as well.
        std::snprintf(text, sizeof(text), "ENSG%011lld", static_cast<long long>(f));
        ids.emplace_back(text);
    }
    static constexpr char kBases[] = "ACGT";
    for (std::int64_t b = 0; b < o.barcodes; ++b) {
        std::string s(16, 'A');
        // Sixteen bases consume the low 32 bits of x. Multiplying by an odd number is one-to-one
        // modulo 2^32, so the barcodes stay distinct for up to 2^32 of them while neighbours look
        // unrelated.
        std::uint64_t x = static_cast<std::uint64_t>(b) * 2654435761ULL;
        for (char& c : s) {
            c = kBases[x & 3];
            x >>= 2;
        }
        barcodes.push_back(s + "-1");
    }
    pt::NimbalFileBuilder builder;
    builder.AddRun("bench", "", std::nullopt, std::nullopt);
    nlohmann::ordered_json r = {{"Name", "matrix"}, {"Uuid", pt::FixtureUuid(100)}, {"FormatVersion", "2.0.0"},
                                {"ParentUuid", ""}, {"FeatureCount", o.features},   {"BarcodeCount", o.barcodes}};
    r["Barcodes"] = builder.Strings(barcodes, pt::Compression::Gzip);
    r["FeatureIds"] = builder.Strings(ids, pt::Compression::Gzip);
    r["FeatureNames"] = builder.Strings(ids, pt::Compression::Gzip);
    // The compressed rows are features: CSRPointers has FeatureCount + 1 entries, and CSRIndices
    // holds barcode positions below BarcodeCount.
    r["CSRPointers"] = builder.Array(pointers, 6, pt::Compression::Bgzf);
    r["CSRIndices"] = builder.Array(indices, 6, pt::Compression::Bgzf);
    r["CSRValues"] = builder.Array(values, 14, pt::Compression::Bgzf);
    builder.Append("Matrices", r);
    builder.WriteTo(dir / "genes.nimbal");
}

// Takes a copy, so sorting leaves the caller's order alone. The input must not be empty. For an
// even count it returns the upper of the two middle values, such as v[2] of four.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double PeerSeconds(const Options& o, const fs::path& dir) {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::ostringstream command;
    command << python << " '" << PELTA_SOURCE_DIR << "/bench/bench_expression_h5py.py' '" << dir.string() << "' "
            << o.barcodes << ' ' << o.repeats << " 0";
    const peltakit::util::sys::CapturedRun run = bench::capture_shell(command.str());
    std::istringstream output(run.output);
    // A negative start value marks that no timing was seen. Lines that don't fit the pattern leave
    // it unchanged, and if several fit, the last one wins.
    double seconds = -1;
    for (std::string line; std::getline(output, line);) {
        long long gene = 0;
        std::sscanf(line.c_str(), "gene %lld seconds %lf", &gene, &seconds);
    }
    if (run.exit_code != 0 || seconds < 0) {
        throw std::runtime_error("the h5py peer failed (is python3-h5py installed?)");
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options o = ParseOptions(argc, argv);
        // The sizes are part of the directory name, so runs with other options never reuse each
        // other's data.
        const fs::path dir =
            "/tmp/pelta-bench-gene-route-" + std::to_string(o.barcodes) + "x" + std::to_string(o.features);
        const fs::path done = dir / "complete-v2";
        std::int64_t heaviest_count = 0;
        double heaviest_sum = 0;
        if (!fs::exists(done)) {
            fs::create_directories(dir);
            Generate(o, dir, heaviest_count, heaviest_sum);
            // Written only after Generate returns, so an interrupted generation is repeated next
            // time. It also carries the expected count and sum for later runs, and 17 significant
            // digits let the double survive the round trip through text.
            std::ofstream(done) << heaviest_count << ' ' << std::setprecision(17) << heaviest_sum << '\n';
        } else {
            std::ifstream(done) >> heaviest_count >> heaviest_sum;
        }

        bench::ServerProcess server(PELTASERVER_PATH);
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(300, 0);
        const std::string target =
            "/nimbal/genes/exp?Path=" + httplib::detail::encode_query_param((dir / "genes.nimbal").string()) +
            "&Genes=ENSG00000000000";
        std::vector<double> ours;
        std::size_t bytes = 0;
        // Makes repeats + 1 requests, since request 0 is left out of the timings.
        for (int r = 0; r <= o.repeats; ++r) {
            const auto t0 = Clock::now();
            const auto answer = client.Get(target, {{"Host", "127.0.0.1"}});
            // Taken before the status check and any JSON parsing, so the time covers the request
            // and receipt of the whole body only.
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!answer || answer->status != 200) {
                throw std::runtime_error("GET /nimbal/genes/exp failed");
            }
            if (r == 0) {
                // The first answer warms the file cache and is checked, not timed.
                const nlohmann::json values = nlohmann::json::parse(answer->body);
                std::int64_t stored = 0;
                double sum = 0;
                for (const auto& v : values) {
                    const double x = v.get<double>();
                    stored += x != 0 ? 1 : 0;
                    sum += x;
                }
                // The answer is dense, with one number per barcode including zeros, so its length
                // must equal the barcode count. The sum may differ by one part in a million: about
                // 1.5 for a sum of 1,500,000.
                if (static_cast<std::int64_t>(values.size()) != o.barcodes || stored != heaviest_count ||
                    std::fabs(sum - heaviest_sum) > 1e-6 * heaviest_sum) {
                    throw std::runtime_error(
                        "the answer does not hold the gene's values: " + std::to_string(values.size()) + " values, " +
                        std::to_string(stored) + " stored (expected " + std::to_string(heaviest_count) + "), sum " +
                        std::to_string(sum) + " (expected " + std::to_string(heaviest_sum) + ")");
                }
                bytes = answer->body.size();
                continue;
            }
            ours.push_back(seconds);
        }
        const double theirs = PeerSeconds(o, dir);
        const double mine = Median(ours);
        std::printf("heaviest gene: %lld stored values of %lld barcodes; answer %.1f MB\n",
                    static_cast<long long>(heaviest_count), static_cast<long long>(o.barcodes), bytes / 1e6);
        std::printf("GET /nimbal/genes/exp over HTTP (median of %d): %.2f ms\n", o.repeats, mine * 1e3);
        std::printf("h5py read of the same gene (median of %d): %.2f ms\n", o.repeats, theirs * 1e3);
        // A value below 1 means the server answered faster than the peer read.
        std::printf("ratio: %.3f\n", mine / theirs);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_gene_route: " << e.what() << "\n";
        return 1;
    }
}
