// bench_expression: single-feature expression reads (ReadExpressionCounts)
// and FeatureIndexMap construction on a synthetic dataset of 1,000,000
// barcodes by 36,000 features stored in BGZF blocks, against the same
// single-gene reads of the same counts stored column-compressed in an HDF5
// file and read with h5py (bench_expression_h5py.py).
//
// Prints the time per call (median of the repeats) and the resident-memory
// high-water mark of each part; the last line is "ratio: X" = the summed
// median times of our reads over those of h5py, for the same genes.
//
// Options: --barcodes N, --features N, --repeats N, --keep (leave the
// generated files in place).

#include "bench/bench_peer.h"
#include "peltakit/nimbal/formats/matrix_reads.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/sys/subprocess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef PELTA_SOURCE_DIR
// Fallback when the build passes no source folder: RunPeer then looks for the h5py script under
// the current directory, so the program must be started from the source root.
#define PELTA_SOURCE_DIR "."
#endif

namespace {

using peltakit::testing::Compression;
using Clock = std::chrono::steady_clock;

// Parent and measuring child each parse their own copy. The parent hands on the sizes and the
// repeats but not keep, because the scratch folder belongs to the parent alone.
struct Options {
    std::int64_t barcodes = 1000000;
    std::int64_t features = 36000;
    int repeats = 15;
    bool keep = false;
};

// Reading starts at index 1, so whatever stands at index 0 is skipped; the child mode in main
// relies on this. A value that is no number makes std::stoll throw, which main reports like the
// errors thrown here.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::int64_t {
            if (i + 1 >= argc) {
                throw std::runtime_error(a + " needs a value");
            }
            return std::stoll(argv[++i]);
        };
        if (a == "--barcodes") {
            o.barcodes = next();
        } else if (a == "--features") {
            o.features = next();
        } else if (a == "--repeats") {
            o.repeats = static_cast<int>(next());
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    // At least one repeat also guarantees that Median never gets an empty list.
    if (o.barcodes < 1 || o.features < 1 || o.repeats < 1) {
        throw std::runtime_error("sizes and repeats must be positive");
    }
    return o;
}

/// A scratch folder removed on exit unless kept.
class ScratchDir {
public:
    explicit ScratchDir(bool keep) : my_keep(keep) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-expression-XXXXXX";
        // mkdtemp creates the folder and writes its unique name over the X's in place, so the
        // pattern must be a writable string and is the real path only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        }
        my_path = pattern;
    }
    ~ScratchDir() {
        if (!my_keep) {
            std::error_code ec;
            // The error_code overload reports failure without throwing, as an exception leaving a
            // destructor would end the program.
            std::filesystem::remove_all(my_path, ec);
        }
    }
    const std::filesystem::path& path() const { return my_path; }

private:
    std::filesystem::path my_path;
    bool my_keep;
};

/// Resident-set high-water mark of this process, in KiB (VmHWM).
long HighWaterKiB() {
    // The line looks like "VmHWM:   1234 kB": dropping the six characters of the label leaves a
    // number that std::stol reads past the blanks and up to the unit. Without such a line the
    // result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Current resident size in KiB, read the same way as the high-water mark. Measure takes it as the
// baseline that is subtracted from a later peak.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

/// Resets the high-water mark to the current resident size (Linux 4.0+).
void ResetHighWater() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the bare elements in the machine's own byte order, with no header, so a reader has to
// know the element type and derive the count from the file size.
template <class T_>
void WriteRaw(const std::filesystem::path& path, const std::vector<T_>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T_)));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// What Generate hands back to main, which saves the expected figures to a text file for the
// measuring process.
struct Dataset {
    std::filesystem::path path;
    std::int64_t stored_values = 0;
    /// Per benchmarked gene: stored values and their sum.
    std::map<std::int64_t, std::pair<std::int64_t, double>> expected;
};

/// Writes the dataset and the raw compressed-row arrays for the peer. Gene
/// f holds about 0.4 (f + 1)^-0.85 of the barcodes (a few hundred thousand
/// for the first genes, about a hundred for the median one).
Dataset Generate(const Options& o, const std::filesystem::path& dir, const std::vector<std::int64_t>& genes) {
    Dataset d;
    // A fixed seed repeats the same counts on each run with the same sizes and standard library,
    // which keeps runs comparable.
    std::mt19937_64 rng(20241221);
    // The leading 0 and one entry per gene give features + 1 pointers: the values of gene f lie
    // from pointers[f] up to, not including, pointers[f + 1].
    std::vector<std::int64_t> pointers{0};
    std::vector<std::int64_t> indices;
    std::vector<double> values;
    for (std::int64_t f = 0; f < o.features; ++f) {
        // Gene 0 gets 0.4, and gene 999 gets 0.4 * 1000^-0.85, about 0.0011, or some 1,100 of
        // 1,000,000 barcodes.
        const double p = std::min(0.5, 0.4 * std::pow(static_cast<double>(f + 1), -0.85));
        std::geometric_distribution<std::int64_t> skip(p);
        std::geometric_distribution<int> count(0.5);
        double sum = 0;
        const std::size_t first = values.size();
        // Jumps from one stored barcode to the next instead of drawing for each barcode, so the
        // work grows with the stored values. Skips of 2, 0 and 3 store barcodes 2, 3 and 7: the
        // added 1 keeps the indices strictly ascending and free of duplicates.
        for (std::int64_t b = skip(rng); b < o.barcodes; b += 1 + skip(rng)) {
            indices.push_back(b);
            // The added 1 keeps a stored count from being zero; Measure counts nonzero entries and
            // expects to find exactly the stored number.
            values.push_back(1.0 + count(rng));
            // The counts are small whole numbers, so the double sum is exact and can later be
            // compared with ==.
            sum += values.back();
        }
        if (std::find(genes.begin(), genes.end(), f) != genes.end()) {
            d.expected[f] = {static_cast<std::int64_t>(values.size() - first), sum};
        }
        pointers.push_back(static_cast<std::int64_t>(values.size()));
    }
    d.stored_values = static_cast<std::int64_t>(values.size());
    WriteRaw(dir / "pointers.bin", pointers);
    WriteRaw(dir / "indices.bin", indices);
    WriteRaw(dir / "values.bin", values);

    std::vector<std::string> ids, names, barcodes;
    ids.reserve(static_cast<std::size_t>(o.features));
    names.reserve(static_cast<std::size_t>(o.features));
    char text[32];
    for (std::int64_t f = 0; f < o.features; ++f) {
        std::snprintf(text, sizeof(text), "ENSG%011lld", static_cast<long long>(f));
        ids.emplace_back(text);
        // Halving f makes neighbours share a number, and every fifth name is in mixed case. Genes
        // 0 and 1 become "Gene0" and "GENE0", genes 2 and 3 are both "GENE1", so 36,000 features
        // give 18,000 distinct names once lowercased.
        std::snprintf(text, sizeof(text), f % 5 == 0 ? "Gene%lld" : "GENE%lld", static_cast<long long>(f / 2));
        names.emplace_back(text);
    }
    static constexpr char kBases[] = "ACGT";
    barcodes.reserve(static_cast<std::size_t>(o.barcodes));
    for (std::int64_t b = 0; b < o.barcodes; ++b) {
        std::string s(16, 'A');
        // The multiplier is odd, so the low 32 bits of the product differ for all b below 2^32.
        // The loop turns exactly those bits into 16 letters, two bits each, which keeps the
        // barcodes unique while scattering them. Barcode 0 is all A's; barcode 1 starts with CATG.
        std::uint64_t x = static_cast<std::uint64_t>(b) * 2654435761ULL;
        for (char& c : s) {
            c = kBases[x & 3];
            x >>= 2;
        }
        barcodes.push_back(s + "-1");
    }

    peltakit::testing::NimbalFileBuilder builder;
    nlohmann::ordered_json r = {{"Name", "matrix"},           {"Uuid", peltakit::testing::FixtureUuid(100)},
                                {"FormatVersion", "2.0.0"},   {"ParentUuid", ""},
                                {"FeatureCount", o.features}, {"BarcodeCount", o.barcodes}};
    r["Barcodes"] = builder.Strings(barcodes, Compression::Gzip);
    r["FeatureIds"] = builder.Strings(ids, Compression::Gzip);
    r["FeatureNames"] = builder.Strings(names, Compression::Gzip);
    // BGZF is gzip cut into independent blocks, so a reader can start at a block near one gene's
    // range instead of inflating everything before it.
    r["CSRPointers"] = builder.Array(pointers, 6, Compression::Bgzf);
    r["CSRIndices"] = builder.Array(indices, 6, Compression::Bgzf);
    r["CSRValues"] = builder.Array(values, 14, Compression::Bgzf);
    builder.Append("Matrices", r);
    d.path = dir / "expression.nimbal";
    builder.WriteTo(d.path);
    return d;
}

// Takes a copy, so the caller's order survives the sort. For an even count it returns the upper of
// the two middle values: 1, 2, 3, 4 gives 3. The list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Prefers a system Python at a fixed path; the bare name at the end leaves the search to the
// shell's PATH.
std::string FindPython() {
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "python3";
}

/// Runs the h5py peer and returns gene -> median seconds.
std::map<std::int64_t, double> RunPeer(const Options& o, const std::filesystem::path& dir,
                                       const std::vector<std::int64_t>& genes) {
    // The folders are put in single quotes so that blanks in them do not split the arguments.
    std::ostringstream command;
    command << FindPython() << " '" << PELTA_SOURCE_DIR << "/bench/bench_expression_h5py.py' '" << dir.string() << "' "
            << o.barcodes << ' ' << o.repeats;
    for (std::int64_t g : genes) {
        command << ' ' << g;
    }
    const peltakit::util::sys::CapturedRun run = bench::capture_shell(command.str());
    std::map<std::int64_t, double> result;
    std::istringstream output(run.output);
    for (std::string line; std::getline(output, line);) {
        long long gene = 0;
        double seconds = 0;
        // Only lines holding both the gene and its seconds count; any other output of the script
        // is passed over.
        if (std::sscanf(line.c_str(), "gene %lld seconds %lf", &gene, &seconds) == 2) {
            result[gene] = seconds;
        }
    }
    // Also catches a script that exits normally but leaves out a gene, so that the lookups in
    // Measure find an entry for each one.
    if (run.exit_code != 0 || result.size() != genes.size()) {
        throw std::runtime_error("the h5py peer failed (is python3-h5py installed?)");
    }
    return result;
}

/// The measuring half, run in a fresh process (so that its memory figures
/// are not those of the generation): our reads, then the peer's.
int Measure(const Options& o, const std::filesystem::path& dir, const std::vector<std::int64_t>& genes,
            const std::map<std::int64_t, std::pair<std::int64_t, double>>& expected) {
    const std::filesystem::path path = dir / "expression.nimbal";
    ResetHighWater();
    const long open_base_kib = ResidentKiB();
    auto reader = peltakit::nimbal::NewNimbalReader(path.string(), peltakit::testing::TestSigningKey());
    const auto matrix = reader->GetSection(0).Matrices.at(0);

    // Forgets the peak reached while opening the file. The baseline is read right after the reset,
    // so peak minus baseline is what building the map added.
    ResetHighWater();
    const long map_base_kib = ResidentKiB();
    std::vector<double> map_times;
    std::size_t keys = 0;
    // A third of the repeats but at least three: 15 repeats give 5 builds, 6 give 3.
    for (int r = 0; r < std::max(3, o.repeats / 3); ++r) {
        const auto start = Clock::now();
        const peltakit::nimbal::formats::FeatureIndexMap map =
            peltakit::nimbal::formats::ReadLowercaseFeatureNameIndices(*reader, matrix);
        // The clock is read while the map is still alive, so freeing it is not timed. Each round
        // builds a new map.
        map_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        keys = map.size();
    }
    std::printf("FeatureIndexMap (%lld names, %zu keys): %.3f ms/call, peak memory %.1f MiB above baseline\n",
                static_cast<long long>(o.features), keys, Median(map_times) * 1e3,
                static_cast<double>(HighWaterKiB() - map_base_kib) / 1024.0);
    std::map<std::int64_t, double> ours;
    // Reset once for all genes, so the peak printed after the loop is that of the most demanding
    // read, not a figure per gene.
    ResetHighWater();
    const long base_kib = ResidentKiB();
    for (std::int64_t g : genes) {
        std::vector<double> times;
        for (int r = 0; r < o.repeats; ++r) {
            const auto start = Clock::now();
            const std::vector<double> row = peltakit::nimbal::formats::ReadExpressionCounts(*reader, matrix, g);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            // Checks the first read only, after its time has been taken, so the check does not
            // enter the measurement.
            if (r == 0) {
                double sum = 0;
                std::int64_t stored = 0;
                for (double v : row) {
                    sum += v;
                    stored += v != 0;
                }
                // The row is dense, with one entry per barcode and zeros where nothing is stored,
                // so its length must equal the barcode count. A gene without expected figures
                // makes at() throw.
                if (static_cast<std::int64_t>(row.size()) != o.barcodes ||
                    std::make_pair(stored, sum) != expected.at(g)) {
                    throw std::runtime_error("gene " + std::to_string(g) + " read back wrong values");
                }
            }
        }
        ours[g] = Median(times);
        std::printf("ReadExpressionCounts gene %lld (%lld stored values): %.3f ms/call\n", static_cast<long long>(g),
                    static_cast<long long>(expected.at(g).first), ours[g] * 1e3);
    }
    std::printf(
        "ReadExpressionCounts peak memory: %.1f MiB above the open reader's %.1f MiB (process start %.1f MiB)\n",
        static_cast<double>(HighWaterKiB() - base_kib) / 1024.0, static_cast<double>(base_kib) / 1024.0,
        static_cast<double>(open_base_kib) / 1024.0);

    // Gives up the reader and its memory before the peer runs.
    reader.reset();
    std::fflush(stdout);

    const std::map<std::int64_t, double> peer = RunPeer(o, dir, genes);
    double ours_total = 0;
    double peer_total = 0;
    for (std::int64_t g : genes) {
        std::printf("h5py gene %lld: %.3f ms/call (ours %.3f ms)\n", static_cast<long long>(g), peer.at(g) * 1e3,
                    ours.at(g) * 1e3);
        ours_total += ours.at(g);
        peer_total += peer.at(g);
    }
    // A ratio of sums, not a mean of ratios, so the slowest genes weigh most. Ours at 2 ms and 1
    // ms against 4 ms and 2 ms gives 0.5; below 1 means our reads are faster.
    std::printf("ratio: %.3f\n", ours_total / peer_total);
    return 0;
}

// Picks genes from very dense to very sparse: 0, 100, 1000, 18000 and 35999 by default. Small
// datasets lose some: 200 features leave 0, 100 and 199. Parent and child each call this, so the
// result must depend on the options alone, or the child would miss expected figures.
std::vector<std::int64_t> BenchGenes(const Options& o) {
    std::vector<std::int64_t> genes = {0, 100, 1000, o.features / 2, o.features - 1};
    genes.erase(std::remove_if(genes.begin(), genes.end(), [&](std::int64_t g) { return g >= o.features; }),
                genes.end());
    // std::unique removes only adjacent duplicates, hence the sort before it.
    std::sort(genes.begin(), genes.end());
    genes.erase(std::unique(genes.begin(), genes.end()), genes.end());
    return genes;
}

} // namespace

// Runs in two roles. The parent generates the files and starts this program again with --measure;
// the child measures and prints the ratio. Both turn an exception into a message and exit code 1.
int main(int argc, char** argv) {
    try {
        // Child mode: --measure DIR, then the options; the expected sums come
        // from DIR/expected.txt.
        if (argc >= 3 && std::string(argv[1]) == "--measure") {
            const std::filesystem::path dir = argv[2];
            // Shifting by two puts DIR where the program name normally stands, so ParseOptions
            // skips it and sees only the options.
            const Options o = ParseOptions(argc - 2, argv + 2);
            std::map<std::int64_t, std::pair<std::int64_t, double>> expected;
            std::ifstream in(dir / "expected.txt");
            long long gene = 0, stored = 0;
            double sum = 0;
            while (in >> gene >> stored >> sum) {
                expected[gene] = {stored, sum};
            }
            return Measure(o, dir, BenchGenes(o), expected);
        }

        const Options o = ParseOptions(argc, argv);
        // Declared before the child is started and destroyed after Wait has returned, so the files
        // exist for as long as the child reads them.
        ScratchDir dir(o.keep);
        const std::vector<std::int64_t> genes = BenchGenes(o);
        const auto t0 = Clock::now();
        const Dataset d = Generate(o, dir.path(), genes);
        const double generate_s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("dataset: %lld barcodes x %lld features, %lld stored values, %.1f MiB file (written in %.1f s)\n",
                    static_cast<long long>(o.barcodes), static_cast<long long>(o.features),
                    static_cast<long long>(d.stored_values),
                    static_cast<double>(std::filesystem::file_size(d.path)) / 1048576.0, generate_s);
        {
            // The enclosing block closes the file, and so flushes it, before the child opens it.
            std::ofstream out(dir.path() / "expected.txt");
            // 17 significant digits bring a double back unchanged, which the child's exact
            // comparison needs.
            out.precision(17);
            for (const auto& [g, e] : d.expected) {
                out << g << ' ' << e.first << ' ' << e.second << '\n';
            }
        }
        // The child writes to the same stdout; text still buffered here would appear after its
        // lines.
        std::fflush(stdout);

        namespace sys = peltakit::util::sys;
        sys::SpawnOptions measure;
        // The link is resolved here because /proc/self means whichever process follows it.
        measure.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--measure",
                        dir.path().string(),
                        "--barcodes",
                        std::to_string(o.barcodes),
                        "--features",
                        std::to_string(o.features),
                        "--repeats",
                        std::to_string(o.repeats)};
        measure.stdin_stream = {sys::StreamTarget::kInherit, {}};
        measure.stdout_stream = {sys::StreamTarget::kInherit, {}};
        measure.stderr_stream = {sys::StreamTarget::kInherit, {}};
        return sys::Subprocess::Spawn(measure).Wait() == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_expression: %s\n", e.what());
        return 1;
    }
}
