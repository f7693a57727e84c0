// bench_load_state: GET /nimbal/load of a running peltaserver on synthetic
// gene-expression datasets of 10,000, 100,000 and 1,000,000 barcodes
// (20,000 features, 12 clusterings, t-SNE and UMAP projections), generated
// once into /tmp. For each size: the median wall time of the whole answer
// (request to last byte), the answer's size and the server's peak resident
// memory (VmHWM of a server started for that size); the answer is read with
// bench::CurlGet (curl_get.h). The peer
// (bench_load_state_h5py.py) reads the same barcodes, clusterings and
// projections from an HDF5 file with h5py and writes them with json.dumps.
// Last line: "ratio: X" = our time / the peer's time at 1,000,000 barcodes.
#include "bench/bench_peer.h"
#include "bench/bench_server.h"
#include "bench/curl_get.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Measures how long a server takes to answer a load request at three dataset sizes and sets that
// against a Python peer reading the same values. For each size the main loop creates the dataset
// file if it is not there, starts a new server, times three requests and keeps the median, then
// reads the server's peak memory and runs the peer. The files stay on disk between runs. Their
// values come from fixed formulas rather than random numbers, so a second program can produce the
// same ones. Only the times of the largest size reach the final ratio.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFeatures = 20000;
/// Block kinds of 64-bit integers and floats.
constexpr std::int64_t kInt64 = 6;
constexpr std::int64_t kFloat64 = 14;

// Writes the number in base 4, two bits a letter with the lowest bits first, so different numbers
// below 4^16 give different barcodes. For i = 6, binary 0110, the first letter has code 2 and the
// second code 1: GCAAAAAAAAAAAAAA-1.
std::string Barcode(std::int64_t i) {
    static const char letters[] = "ACGT";
    std::string text;
    for (int k = 0; k < 16; ++k) {
        text.push_back(letters[(i >> (2 * k)) & 3]);
    }
    return text + "-1";
}

/// The dataset of `n` barcodes; the same values as the peer's HDF5 file.
void WriteDataset(const fs::path& path, std::int64_t n) {
    pt::NimbalFileBuilder b;
    b.AddRun("bench", "", std::nullopt, std::nullopt);
    // These two ids tie the parts together: the analysis names the matrix as its parent, and the
    // clusterings and projections name the analysis.
    const std::string matrix_uuid = pt::FixtureUuid(100);
    const std::string analysis_uuid = pt::FixtureUuid(200);

    std::vector<std::string> barcodes(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        barcodes[static_cast<std::size_t>(i)] = Barcode(i);
    }
    std::vector<std::string> ids, names;
    for (std::int64_t f = 0; f < kFeatures; ++f) {
        ids.push_back("ENSG" + std::to_string(100000 + f));
        names.push_back("GENE" + std::to_string(f));
    }
    // One stored count per feature: only the row pointers matter to a load.
    std::vector<std::int64_t> pointers, indices, type_indices;
    std::vector<double> values;
    // One entry more than there are features: row f owns the stored values from pointers[f] up to
    // pointers[f + 1], here just the one at position f.
    for (std::int64_t f = 0; f <= kFeatures; ++f) {
        pointers.push_back(f);
    }
    for (std::int64_t f = 0; f < kFeatures; ++f) {
        // The modulo keeps the column inside the matrix when there are fewer barcodes than
        // features. With n = 10,000, feature 12,345 is stored in column 2,345.
        indices.push_back(f % n);
        values.push_back(1);
        type_indices.push_back(f);
    }
    nlohmann::ordered_json m;
    m["GeneCount"] = 0;
    m["CellCount"] = 0;
    m["Genes"] = nullptr;
    m["GeneNames"] = nullptr;
    m["Name"] = "matrix";
    m["Uuid"] = matrix_uuid;
    m["FormatVersion"] = "2.0.0";
    m["ParentUuid"] = "";
    m["Reference"] = "GRCh38";
    m["FeatureCount"] = kFeatures;
    m["BarcodeCount"] = n;
    m["Metadata"] = nullptr;
    m["Barcodes"] = b.Strings(barcodes);
    m["FeatureIds"] = b.Strings(ids);
    m["FeatureNames"] = b.Strings(names);
    m["FeatureSecondaryNames"] = nullptr;
    m["FeatureTypeOffsets"] = b.JsonText({{"labels", {"Gene Expression"}}, {"offsets", {0}}});
    m["FeatureTypeIndices"] = b.Array(type_indices, kInt64, pt::Compression::Gzip);
    m["CSCValues"] = nullptr;
    m["CSCPointers"] = nullptr;
    m["CSCIndices"] = nullptr;
    m["CSRValues"] = b.Array(values, kFloat64, pt::Compression::Bgzf);
    m["CSRPointers"] = b.Array(pointers, kInt64, pt::Compression::Gzip);
    m["CSRIndices"] = b.Array(indices, kInt64, pt::Compression::Bgzf);
    m["UMICounts"] = nullptr;
    b.Append("Matrices", m);
    barcodes.clear();

    b.AddAnalysis("analysis", analysis_uuid, matrix_uuid, {{"num_pcs", 10}, {"num_tsne_pcs", 10}, {"perplexity", 30}},
                  std::nullopt, std::nullopt);
    // Gives 12 clusterings: graphclust with 20 groups and kmeans with 2 to 12. The size estimate
    // in main has this 12 written into it, so both must change together.
    const std::vector<std::pair<std::string, int>> clusterings = [] {
        std::vector<std::pair<std::string, int>> c = {{"graphclust", 20}};
        for (int k = 2; k <= 12; ++k) {
            c.emplace_back("kmeans", k);
        }
        return c;
    }();
    for (std::size_t c = 0; c < clusterings.size(); ++c) {
        pt::TrackData t;
        // The suffix is the position in the list, not the number of groups: kmeans with 2 groups
        // is kmeans1.
        t.Name = clusterings[c].first + std::to_string(c);
        t.Uuid = pt::FixtureUuid(300 + c);
        t.ParentUuid = analysis_uuid;
        const int k = clusterings[c].second;
        for (int g = 0; g < k; ++g) {
            t.Groups.push_back(std::to_string(g + 1));
            t.Colors.push_back({g, 2 * g, 3 * g});
        }
        t.Assignments.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            // The result stays within 0 to k - 1, the positions in Groups, whose names count from
            // 1. In the first clustering (c = 0, k = 20) barcode 3 gets 21 % 20 = 1, the group
            // named 2.
            t.Assignments[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>((i * 7 + static_cast<std::int64_t>(c)) % k);
        }
        t.ClusterType = clusterings[c].first;
        t.ClusterScore = 1.0;
        b.AddClustering(t);
    }
    for (const int type : {1, 2}) {
        pt::ProjectionData p;
        p.Name = type == 1 ? "tsne" : "umap";
        p.Uuid = pt::FixtureUuid(400 + type);
        p.ParentUuid = analysis_uuid;
        p.Dims = {2, n};
        p.Type = type;
        p.Data.resize(static_cast<std::size_t>(2 * n));
        // All first coordinates come before all second ones, in line with Dims {2, n}. With n =
        // 10,000, barcode 8 of the tsne projection has 4.0 at Data[8] and -2.0 at Data[10008].
        for (std::int64_t i = 0; i < n; ++i) {
            const auto x = static_cast<double>(i);
            p.Data[static_cast<std::size_t>(i)] = type == 1 ? x * 0.5 : std::sin(x * 0.001);
            p.Data[static_cast<std::size_t>(n + i)] = type == 1 ? x * -0.25 : std::cos(x * 0.001);
        }
        b.AddProjection(p);
    }
    b.WriteTo(path);
}

/// A peltaserver started for one measurement.
class Server : public bench::ServerProcess {
public:
    Server() : ServerProcess(PELTASERVER_PATH) {}
};

// Returns the median of the times that three runs of the script print themselves; the process is
// not timed from here. The script is given the directory and n, not the path of a file.
double PeerSeconds(const fs::path& dir, std::int64_t n) {
    std::ostringstream command;
    // The system interpreter, which has the Debian h5py package.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    command << python << " '" << PELTA_SOURCE_DIR << "/bench/bench_load_state_h5py.py' '" << dir.string() << "' " << n;
    std::vector<double> times;
    for (int r = 0; r < 3; ++r) {
        const peltakit::util::sys::CapturedRun run = bench::capture_shell(command.str());
        std::istringstream output(run.output);
        double seconds = -1;
        for (std::string line; std::getline(output, line);) {
            // A line that does not match leaves the value alone, so other output is skipped and -1
            // remains if no time was printed. If several lines match, the last one counts.
            std::sscanf(line.c_str(), "seconds %lf", &seconds);
        }
        if (run.exit_code != 0 || seconds < 0) {
            throw std::runtime_error("the h5py peer failed (is python3-h5py installed?)");
        }
        times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "pelta-bench-load-state";
    fs::create_directories(dir);
    double ours_1m = 0, peer_1m = 0;
    for (const std::int64_t n : {10000, 100000, 1000000}) {
        const fs::path path = dir / ("state_" + std::to_string(n) + ".nimbal");
        // An existing file is reused as it is, so a change to WriteDataset shows only after the
        // old files are deleted.
        if (!fs::exists(path)) {
            const auto t0 = Clock::now();
            WriteDataset(path, n);
            std::printf("generated %s in %.1f s\n", path.c_str(),
                        std::chrono::duration<double>(Clock::now() - t0).count());
        }
        // Constructed inside the loop, so that the peak memory read below belongs to this size and
        // not to an earlier one.
        Server server;
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port) +
                                "/nimbal/load?Path=" + httplib::detail::encode_query_param(path.string());
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            const bench::CurlAnswer answer = bench::CurlGet(url, std::size_t{128} << 20);
            // The clock stops before the answer is checked, so the checks add nothing to the time.
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // An answer cut short would make the load look fast. Testing for the closing brace is
            // a cheap sign of completeness that needs no parsing.
            if (answer.status != 200 || answer.body.empty() || answer.body.back() != '}') {
                std::fprintf(stderr, "load failed: %ld\n", answer.status);
                return 1;
            }
            bytes = answer.body.size();
        }
        std::sort(times.begin(), times.end());
        const double ours = times[1];
        // The numbers sent: 12 assignment lists of 16-bit values, 2 x 2 float64 rows.
        const double numbers = static_cast<double>(n) * (12 * 2 + 4 * 8);
        // The peak is a high-water mark, so it is read after all three requests.
        const long peak = server.PeakBytes();
        const double peer = PeerSeconds(dir, n);
        std::printf("barcodes %lld: ours %.3f s, answer %.1f MB, server peak %.1f MB (%.2f x numbers %.1f MB); "
                    "h5py+json %.3f s\n",
                    static_cast<long long>(n), ours, static_cast<double>(bytes) / 1e6, static_cast<double>(peak) / 1e6,
                    static_cast<double>(peak) / numbers, numbers / 1e6, peer);
        // Must match a size in the loop's list; otherwise both times stay 0 and there is no usable
        // ratio.
        if (n == 1000000) {
            ours_1m = ours;
            peer_1m = peer;
        }
    }
    std::printf("ratio: %.3f\n", ours_1m / peer_1m);
    return 0;
}
