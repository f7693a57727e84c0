// Starts the real peltaserver on 127.0.0.1 with PORT=0 and loads and saves
// datasets written by the fixture writers through GET /nimbal/load and POST
// /nimbal/save and /nimbal/saveas.
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using nlohmann::json;

/// One peltaserver process with its folder as working directory.
class Server : public ::server::testing::PeltaServer {
public:
    using PeltaServer::PeltaServer;
    using PeltaServer::Post;
    // Serialises a JSON body. The using-declaration above keeps the base overloads visible, which
    // this one would otherwise hide; tests that send raw text rely on them.
    httplib::Result Post(const std::string& target, const json& body) { return PeltaServer::Post(target, body.dump()); }
};

// Percent-encodes a query value, so that a space or '&' in a path cannot end or split the
// parameter.
std::string Q(const std::string& text) { return httplib::detail::encode_query_param(text); }

// Returns the whole file; one that cannot be opened gives an empty vector instead of an error, so
// a comparison with earlier, non-empty content fails.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The section headers of a container file, in chain order.
std::vector<json> Headers(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    std::vector<json> headers;
    std::int64_t offset = 0;
    // Each step needs a complete 4096-byte header block inside the file. The limit of ten headers
    // keeps a damaged chain from producing an endless list.
    while (offset >= 0 && offset + 4096 <= static_cast<std::int64_t>(bytes.size()) && headers.size() < 10) {
        const char* start = reinterpret_cast<const char*>(bytes.data() + offset);
        // The JSON text ends at the first NUL byte or after 4096 bytes, so the padding behind a
        // short header never reaches the parser.
        headers.push_back(json::parse(std::string(start, ::strnlen(start, 4096))));
        const std::int64_t next = headers.back()["nextHeaderOffset"].get<std::int64_t>();
        // A next offset that does not lead forward ends the chain, which also rules out cycles.
        if (next <= offset) {
            break;
        }
        offset = next;
    }
    return headers;
}

// Recomputes the HMAC over the bytes from p1 up to, but not including, p2 and compares it with the
// header's "timestamp" field, which holds the hex digest here. With p1 = 4096 and p2 = 5000 it
// covers 904 bytes.
bool SignatureValid(const fs::path& path, const json& header) {
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    const auto p1 = header["p1"].get<std::int64_t>();
    const auto p2 = header["p2"].get<std::int64_t>();
    // The span below is built from raw pointers, so offsets that are reversed or outside the file
    // must be turned away first.
    if (p1 < 0 || p2 < p1 || p2 > static_cast<std::int64_t>(bytes.size())) {
        return false;
    }
    return pt::HmacSha256Hex(pt::TestSigningKey(),
                             std::span<const std::uint8_t>(bytes.data() + p1, static_cast<std::size_t>(p2 - p1))) ==
           header["timestamp"].get<std::string>();
}

// Loads a dataset and returns the parsed document. The checks are EXPECTs because the ASSERT
// macros need a function returning void; without a response the caller gets a null JSON value.
json Load(Server& server, const fs::path& path) {
    auto res = server.Get("/nimbal/load?Path=" + Q(path.string()));
    EXPECT_TRUE(res);
    if (!res) {
        return json();
    }
    EXPECT_EQ(res->status, 200) << res->body;
    // A prefix test, so a charset parameter after the media type is accepted.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    return json::parse(res->body);
}

/// A posted state with one custom track over every barcode.
json CustomTrackState(const json& doc, const std::string& uuid);

class LoadSave : public ::testing::Test {
protected:
    // Declared before the server: the folder must exist when the process starts in it, and members
    // are destroyed in reverse order. GoogleTest builds a new fixture per test, so no test sees
    // another's files or process.
    testsupport::TempDir dir;
    Server server{dir.path()};
};

TEST_F(LoadSave, GeneExpressionDocument) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "liver2.nimbal");
    const json doc = Load(server, gex.Path);
    // With STATE_DUMP set, the document is also written to the file it names, for reading by eye.
    // The chromatin test writes its "run" part to the same path and replaces what was there.
    if (const char* dump = std::getenv("STATE_DUMP")) {
        std::ofstream(dump) << doc.dump(1);
    }
    const json& run = doc["run"];
    EXPECT_EQ(doc["version"], "6.3.0");
    // A dataset without filters omits the key altogether, unlike the fields below that are present
    // with a null value.
    EXPECT_FALSE(doc.contains("boolFilterInfo"));
    EXPECT_EQ(run["info"]["name"], "liver2");
    EXPECT_EQ(run["info"]["filename"], gex.Path.string());
    EXPECT_EQ(run["info"]["readOnly"], false);
    EXPECT_EQ(run["info"]["readOnlyReason"], "");
    EXPECT_EQ(run["barcodes"].size(), gex.Matrix.Barcodes.size());
    EXPECT_EQ(run["barcodes"][0], gex.Matrix.Barcodes[0]);
    ASSERT_EQ(run["featureLists"].size(), 5u);
    // The lists follow the byte order of the feature types, so "Antibody Capture" is at 0 and
    // "Antigen Capture" at 1. The first has features in this dataset; the second has none and must
    // be null rather than an empty array.
    EXPECT_EQ(run["featureLists"][0]["title"], "Antibody List");
    EXPECT_TRUE(run["featureLists"][0]["features"].is_array());
    EXPECT_TRUE(run["featureLists"][1]["features"].is_null());
    EXPECT_TRUE(run["scaffold"].is_null());
    EXPECT_TRUE(run["genes"].is_null());
    EXPECT_TRUE(run["fragmentsInfo"].is_null());
    EXPECT_EQ(run["initialGenomicRange"], "");
    EXPECT_TRUE(run["spatialImages"].is_null());
    EXPECT_TRUE(run["clonotypeFiles"].is_null());
    EXPECT_EQ(run["geneListInfo"]["geneLists"], json::array());
    ASSERT_EQ(run["analyses"].size(), 1u);
    const json& analysis = run["analyses"][0];
    EXPECT_EQ(analysis["uuid"], gex.AnalysisUuid);
    EXPECT_EQ(analysis["default"], true);
    EXPECT_EQ(analysis["initialState"]["visibility"], json::array({true}));
    // The pipeline t-SNE and UMAP end up in the default analysis.
    EXPECT_FALSE(analysis["projections"].empty());
    for (const auto& [key, projection] : analysis["projections"].items()) {
        SCOPED_TRACE(key);
        // Coordinates are stored dimension first: two rows, each with one value per barcode.
        EXPECT_EQ(projection["coords"].size(), 2u);
        EXPECT_EQ(projection["coords"][0].size(), gex.Matrix.Barcodes.size());
        EXPECT_TRUE(projection.contains("nulls"));
    }
    // Graph-based and k-means groups with their tracks.
    bool graph = false, kmeans = false;
    for (const json& group : run["trackGroupInfo"]["trackGroups"]) {
        if (group["name"] == "Graph-Based") {
            graph = true;
        }
        if (group["name"] == "K-Means") {
            kmeans = true;
            ASSERT_EQ(group["tracks"].size(), 2u);
            EXPECT_EQ(group["tracks"][0]["name"], "2");
            EXPECT_EQ(group["tracks"][1]["name"], "3");
        }
    }
    EXPECT_TRUE(graph);
    EXPECT_TRUE(kmeans);
    // Every track shows all of its groups: one true per group name.
    for (const json& group : run["trackGroupInfo"]["trackGroups"]) {
        for (const json& track : group["tracks"]) {
            SCOPED_TRACE(track["name"]);
            ASSERT_FALSE(track["names"].empty());
            // Compares the whole array, so both a false entry and a length other than the number
            // of names fail.
            EXPECT_EQ(track["visibility"], json(std::vector<bool>(track["names"].size(), true)));
        }
    }
    EXPECT_EQ(run["featureTypes"][0], "Gene Expression");
    EXPECT_EQ(run["diffExpHashes"].size(), 1u);
}

TEST_F(LoadSave, ChromatinAndSpatialDocuments) {
    const auto atac = pt::WriteChromatinDataset(dir / "atac.nimbal");
    const json a = Load(server, atac.Path);
    EXPECT_EQ(a["run"]["info"]["type"], "ATAC");
    EXPECT_TRUE(a["run"]["scaffold"].is_object());
    if (const char* dump = std::getenv("STATE_DUMP")) {
        std::ofstream(dump) << a["run"].dump(1);
    }
    EXPECT_TRUE(a["run"]["genes"].is_array());
    EXPECT_TRUE(a["run"]["fragmentsInfo"].is_object());
    // The first contig with peaks, from its first peak's start to the end of
    // its fifth peak at most.
    {
        std::size_t first = 0;
        while (first < atac.PeakContigs.size() && atac.PeakContigs[first] != atac.PeakContigs.front()) {
            ++first;
        }
        std::size_t last = first;
        // Extends the range while the next peak is on the same contig and fewer than five are
        // taken. With contig indices 0, 0, 0, 1, 1 it stops at index 2, so starts 101, 301, 801
        // and ends 200, 450, 1000 give the range 101-1000.
        while (last + 1 < atac.PeakContigs.size() && last - first + 1 < 5 &&
               atac.PeakContigs[last + 1] == atac.PeakContigs[first]) {
            ++last;
        }
        const std::string contig = atac.Scaffold["contigs"][atac.PeakContigs.front()]["name"].get<std::string>();
        EXPECT_EQ(a["run"]["initialGenomicRange"],
                  contig + ":" + std::to_string(atac.PeakStarts[first]) + "-" + std::to_string(atac.PeakEnds[last]));
    }
    EXPECT_TRUE(a["run"]["spatialImages"].is_null());

    // A spatial run: an image with tiles of zoom levels 0 to 2, the tissue
    // positions on it, and enrichment statistics.
    pt::NimbalFileBuilder b;
    b.AddRun("tissue section", "SPATIAL", std::nullopt, std::nullopt);
    const pt::CountMatrix counts = pt::GeneExpressionCounts();
    b.AddMatrix(counts);
    const std::string image = pt::FixtureUuid(500);
    b.AddSpatialImage("tissue", image, {40, 30}, "png", {1, 2, 3}, "", "");
    // The zoom level is the number before the slash. The levels are added as 0, 2, 1, so taking
    // the first and last tile would give 0 and 1, not the 0 and 2 expected of minDzi and maxDzi.
    b.AddSpatialImageTiles("tiles", image, "png", {40, 30}, 254, 1,
                           {{"0/0_0.png", {1}}, {"2/0_0.png", {2}}, {"1/0_0.png", {3}}});
    pt::ProjectionData spots;
    spots.Name = "tissue positions";
    spots.Uuid = pt::FixtureUuid(501);
    // Three rows with one column per barcode, filled row by row to match the loops below.
    spots.Dims = {3, counts.NumBarcodes()};
    for (int r = 0; r < 3; ++r) {
        for (std::int64_t i = 0; i < counts.NumBarcodes(); ++i) {
            // Rows 0 and 1 hold the barcode's index as its coordinate. Row 2 is 0 for the first
            // two barcodes and 130 for the others, so the spatial values checked below are derived
            // from a mix of zero and non-zero entries.
            spots.Data.push_back(r == 2 ? (i < 2 ? 0 : 130) : i);
        }
    }
    spots.Type = 3;
    // Ties the positions to the image. The answer shows the link from the other side: the image's
    // parentUuid is the UUID of this projection.
    spots.ParentImageUuid = image;
    b.AddProjection(spots);
    // One feature per filter case: B is dropped for its first value of 0.01 and C for its third of
    // 0.2. A passes on both, and D is kept although its first value is NaN, which puts it at index
    // 1 of the result.
    b.AddSpatialEnrichment(pt::FixtureUuid(502), "", {"A", "B", "C", "D"}, {"a", "b", "c", "d"},
                           {0.3, 0.01, 0.3, std::nan("")}, {0, 0, 0, 0}, {0.01, 0.01, 0.2, 0.01}, {1, 2, 3, 4},
                           {1.5, 2.5, 3.5, 4.5}, {5, 6, 7, 8});
    b.WriteTo(dir / "spatial.nimbal");
    const json s = Load(server, dir / "spatial.nimbal");
    EXPECT_EQ(s["run"]["info"]["type"], "SPATIAL");
    ASSERT_TRUE(s["run"]["spatialImages"].is_array());
    ASSERT_EQ(s["run"]["spatialImages"].size(), 1u);
    const json& img = s["run"]["spatialImages"][0];
    EXPECT_EQ(img["uuid"], image);
    EXPECT_EQ(img["parentUuid"], spots.Uuid);
    EXPECT_EQ(img["settings"], json({{"name", "Channel 1"}}));
    EXPECT_EQ(img["dims"], json({{"width", 40}, {"height", 30}}));
    EXPECT_EQ(img["minDzi"], 0);
    EXPECT_EQ(img["maxDzi"], 2);
    EXPECT_EQ(img["type"], "brightfield");
    // Kept: (0.3, 0.01) and (NaN, 0.01); the NaN I is written as null.
    EXPECT_EQ(s["run"]["spatialEnrichment"]["featureNames"], json({"A", "D"}));
    EXPECT_TRUE(s["run"]["spatialEnrichment"]["iValues"][1].is_null());
    const json& positions = s["run"]["projections"]["tissue positions"];
    EXPECT_EQ(positions["micronsPerPixel"], 0.5);
    EXPECT_EQ(positions["spotDiameters"].size(), counts.Barcodes.size());

    // A run typed "GEX" never carries spatial images.
    pt::DatasetOptions gex_run;
    gex_run.RunType = "GEX";
    const auto gex_spatial = pt::WriteSpatialDataset(dir / "gexspatial.nimbal", gex_run);
    EXPECT_TRUE(Load(server, gex_spatial.Path)["run"]["spatialImages"].is_null());
}

TEST_F(LoadSave, CombinedRunSelectsTheGeneExpressionGraphGroup) {
    pt::NimbalFileBuilder b;
    b.AddRun("multiome", "ATAC-GEX", std::nullopt, pt::FixtureScaffold());
    const pt::CountMatrix counts = pt::GeneExpressionCounts();
    const json matrix = b.AddMatrix(counts);
    std::vector<std::int16_t> assignments(counts.Barcodes.size(), 0);
    // Added with the GEX type first, so an answer in insertion order would differ from the byte
    // order expected below.
    for (const std::string type : {"GEX Graph-based", "ATAC Graph-based", "ATAC K-means"}) {
        pt::TrackData t;
        t.Name = type;
        // The UUIDs differ only because the type names have different lengths, giving 615, 616 and
        // 612. Another type of 12, 15 or 16 characters would collide with one of them.
        t.Uuid = pt::FixtureUuid(600 + type.size());
        t.ParentUuid = matrix["Uuid"].get<std::string>();
        t.Groups = {"1"};
        t.Assignments = assignments;
        t.Colors = json::array({{1, 2, 3}});
        t.ClusterType = type;
        t.ClusterScore = 1.0;
        b.AddClustering(t);
    }
    b.AddPeakLocations("peaks", pt::FixtureScaffold(), {0, 0}, {101, 301}, {200, 400});
    b.WriteTo(dir / "multiome.nimbal");
    const json doc = Load(server, dir / "multiome.nimbal");
    const json& info = doc["run"]["trackGroupInfo"];
    ASSERT_EQ(info["trackGroups"].size(), 3u);
    // All types in byte order for this run type.
    EXPECT_EQ(info["trackGroups"][0]["name"], "ATAC Graph-Based");
    EXPECT_EQ(info["trackGroups"][1]["name"], "ATAC K-Means");
    EXPECT_EQ(info["trackGroups"][2]["name"], "GEX Graph-Based");
    // The index counts positions after sorting: the GEX graph group was added first but sits at 2,
    // behind both ATAC groups.
    EXPECT_EQ(info["selectedGroup"], 2);
    // Empty although each track was written with the matrix UUID as its parent.
    EXPECT_EQ(info["trackGroups"][2]["parentUuid"], "");
    EXPECT_TRUE(doc["run"]["scaffold"].is_object());
}

TEST_F(LoadSave, ConcurrentSavesOfOneFileDoNotInterleave) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "busy.nimbal");
    const json state = CustomTrackState(Load(server, gex.Path), "");
    std::vector<std::thread> threads;
    // Failures are counted in an atomic and checked once after the joins, so the worker threads
    // make no assertions themselves.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // One client per thread, so that the requests can overlap; a shared client would send
            // them one after another.
            httplib::Client client("127.0.0.1", server.Port());
            // Each save waits for the others' under the dataset's lock: on a
            // loaded machine that can take longer than the client's default.
            client.set_read_timeout(120, 0);
            for (int i = 0; i < 3; ++i) {
                auto res = client.Post("/nimbal/save?Path=" + Q(gex.Path.string()), {{"Host", "127.0.0.1"}},
                                       state.dump(), "application/json");
                if (!res || res->status != 200) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    // Twelve saves still leave two sections, the original and one saved state: each save replaces
    // the previous state instead of appending to the chain.
    EXPECT_EQ(Headers(gex.Path).size(), 2u);
    // Neither the "~" file nor the ".orig" file may remain beside the dataset once the saves are
    // done.
    EXPECT_FALSE(fs::exists(dir / "~busy.nimbal"));
    EXPECT_FALSE(fs::exists(dir / "busy.nimbal.orig"));
    // The expectations inside Load make this a check that the file is still readable after the
    // competing saves.
    Load(server, gex.Path);
}

// An in-place save replaces the dataset in one rename: requests that open
// the dataset meanwhile (a load, or another save's first check) always find it.
TEST_F(LoadSave, RequestsDuringASaveAlwaysFindTheDataset) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "open.nimbal");
    const json state = CustomTrackState(Load(server, gex.Path), "");
    // Keeps the loaders running for as long as saves are under way.
    std::atomic<bool> saving{true};
    std::atomic<int> save_failures{0};
    std::atomic<int> load_failures{0};
    std::thread saver([&] {
        httplib::Client client("127.0.0.1", server.Port());
        client.set_read_timeout(120, 0);
        for (int i = 0; i < 8; ++i) {
            auto res = client.Post("/nimbal/save?Path=" + Q(gex.Path.string()), {{"Host", "127.0.0.1"}}, state.dump(),
                                   "application/json");
            if (!res || res->status != 200) {
                ++save_failures;
            }
        }
        // Reached after failed saves too, since those are only counted, so the loaders' loops come
        // to an end either way.
        saving = false;
    });
    std::vector<std::thread> loaders;
    for (int t = 0; t < 3; ++t) {
        loaders.emplace_back([&] {
            httplib::Client client("127.0.0.1", server.Port());
            client.set_read_timeout(120, 0);
            while (saving) {
                auto res = client.Get("/nimbal/load?Path=" + Q(gex.Path.string()), {{"Host", "127.0.0.1"}});
                if (!res || res->status != 200) {
                    ++load_failures;
                }
            }
        });
    }
    // The saver is joined first because the loaders stop only once it has cleared the flag. The
    // counters are read after all the joins, when no thread can change them any more.
    saver.join();
    for (auto& t : loaders) {
        t.join();
    }
    EXPECT_EQ(save_failures, 0);
    EXPECT_EQ(load_failures, 0);
    EXPECT_FALSE(fs::exists(dir / "~open.nimbal"));
    EXPECT_FALSE(fs::exists(dir / "open.nimbal.orig"));
}

TEST_F(LoadSave, DatasetWithoutAnalysesGetsTheBuiltInDefault) {
    // Only a run and a count matrix are written, so the analysis, the run type and the empty group
    // list in the answer are supplied by the server.
    pt::NimbalFileBuilder builder;
    builder.AddRun("run", "", std::nullopt, std::nullopt);
    builder.AddMatrix(pt::GeneExpressionCounts());
    builder.WriteTo(dir / "bare.nimbal");
    const json doc = Load(server, dir / "bare.nimbal");
    ASSERT_EQ(doc["run"]["analyses"].size(), 1u);
    EXPECT_EQ(doc["run"]["analyses"][0]["name"], "Default Pipeline Analysis");
    EXPECT_EQ(doc["run"]["analyses"][0]["uuid"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(doc["run"]["analyses"][0]["default"], true);
    EXPECT_EQ(doc["run"]["info"]["type"], "GEX");
    // No groups at all is an empty array here, not null as for a feature list without features.
    EXPECT_EQ(doc["run"]["trackGroupInfo"]["trackGroups"], json::array());
}

TEST_F(LoadSave, ReadOnlyFiles) {
    pt::DatasetOptions newer;
    // The other datasets here are reported as 6.3.0; this later version is what makes the file
    // read-only, and the reason says so.
    newer.PipelineVersion = "6.4.0";
    const auto future = pt::WriteGeneExpressionDataset(dir / "future.nimbal", newer);
    const json f = Load(server, future.Path);
    EXPECT_EQ(f["run"]["info"]["readOnly"], true);
    EXPECT_EQ(f["run"]["info"]["readOnlyReason"], "version");
    EXPECT_EQ(f["version"], "6.4.0");

    const auto locked = pt::WriteGeneExpressionDataset(dir / "locked.nimbal");
    // Drops every write bit but keeps the file readable. It still loads and is read-only, but with
    // an empty reason, so a client can tell it from the version case.
    fs::permissions(locked.Path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const json l = Load(server, locked.Path);
    EXPECT_EQ(l["run"]["info"]["readOnly"], true);
    EXPECT_EQ(l["run"]["info"]["readOnlyReason"], "");
}

TEST_F(LoadSave, ErrorAnswers) {
    auto missing = server.Get("/nimbal/load?Path=" + Q((dir / "none.nimbal").string()));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(json::parse(missing->body), json::object());

    const auto gex = pt::WriteGeneExpressionDataset(dir / "bad.nimbal");
    // Flip one byte inside the signed range of section 0.
    const json header0 = Headers(gex.Path).at(0);
    std::vector<std::uint8_t> bytes = ReadBytes(gex.Path);
    // XOR with 0xFF inverts all eight bits of the second signed byte, so the byte is certain to
    // change and the stored digest no longer matches.
    bytes.at(static_cast<std::size_t>(header0["p1"].get<std::int64_t>()) + 1) ^= 0xFF;
    // The temporary stream is flushed and closed at the end of this statement, before the server
    // is asked to open the file.
    std::ofstream(gex.Path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto bad = server.Get("/nimbal/load?Path=" + Q(gex.Path.string()));
    ASSERT_TRUE(bad);
    // A file that exists but fails its signature gets 401 with a message, which keeps it apart
    // from the 404 of a missing one.
    EXPECT_EQ(bad->status, 401);
    EXPECT_EQ(json::parse(bad->body), json({{"error", "File format unknown."}}));

    // SaveFile checks the path before it decodes the body, so the empty state posted here plays no
    // part in the answer.
    auto save_missing = server.Post("/nimbal/save?Path=" + Q((dir / "none.nimbal").string()), json::object());
    ASSERT_TRUE(save_missing);
    EXPECT_EQ(save_missing->status, 404);
    EXPECT_EQ(json::parse(save_missing->body), json::object());
}

/// A posted state with one custom track over every barcode.
json CustomTrackState(const json& doc, const std::string& uuid) {
    const std::size_t n = doc["run"]["barcodes"].size();
    // The two names, colours and visibility flags belong to the group indices 0 and 1 used by the
    // assignments.
    json track = {{"name", "my track"},
                  {"names", {"x", "y"}},
                  {"assignments", json::array()},
                  {"clusters", nullptr},
                  {"colors", {{1, 2, 3}, {4, 5, 6}}},
                  {"uuid", uuid},
                  {"overrideUUID", ""},
                  {"userCreated", true},
                  {"visibility", {true, true}},
                  {"selectedMember", -1},
                  {"dirty", true},
                  {"clusterScore", 0},
                  {"clusterType", ""}};
    // Exactly one assignment per barcode, alternating between the groups: five barcodes get 0, 1,
    // 0, 1, 0. A count other than the number of barcodes is refused, as PostedIndicesAreChecked
    // shows.
    for (std::size_t i = 0; i < n; ++i) {
        track["assignments"].push_back(static_cast<int>(i % 2));
    }
    json groups = doc["run"]["trackGroupInfo"];
    // Appended behind the groups the server sent, which are posted back as they came. Tests that
    // alter the custom track find it with back(), so it has to stay last.
    groups["trackGroups"].push_back(
        {{"name", "my track"}, {"selectedTrack", 0}, {"tracks", {track}}, {"parentUuid", ""}});
    // A braced list whose elements are all pairs starting with a string becomes a JSON object; the
    // additional brace level around the gene list and around the gene makes each an array of one
    // object.
    return {{"trackGroupInfo", groups},
            {"geneListInfo",
             {{"geneListSelected", 0},
              {"geneLists",
               {{{"name", "mine"},
                 {"genes", {{{"name", "CD3E"}, {"id", "g1"}, {"type", "Gene Expression"}}}},
                 {"combineMethod", "sum"}}}}}},
            {"analyses", doc["run"]["analyses"]},
            {"projections", json::object()}};
}

TEST_F(LoadSave, SaveInPlaceRoundTrip) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "gex.nimbal");
    const std::vector<std::uint8_t> original = ReadBytes(gex.Path);
    const json doc = Load(server, gex.Path);
    const std::string uuid = "11111111-2222-4333-8444-555555555555";
    json state = CustomTrackState(doc, uuid);
    // A second custom track whose group has a parent: the analysis.
    const std::string parent = doc["run"]["analyses"].at(0)["uuid"];
    // Copied from the custom group, then given names and a UUID of its own, so that the two tracks
    // can be told apart after reloading.
    json child = state["trackGroupInfo"]["trackGroups"].back();
    child["name"] = "my child track";
    child["tracks"][0]["name"] = "my child track";
    child["tracks"][0]["uuid"] = "12111111-2222-4333-8444-555555555555";
    child["parentUuid"] = parent;
    state["trackGroupInfo"]["trackGroups"].push_back(child);
    // The second round saves over a file that already holds a saved state. It must again end with
    // two sections, so the earlier state is replaced.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto res = server.Post("/nimbal/save?Path=" + Q(gex.Path.string()), state);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json::parse(res->body), json::object());

        const std::vector<std::uint8_t> saved = ReadBytes(gex.Path);
        // Stops the test when the file has not grown; otherwise std::equal below, which is given
        // no end for the saved bytes, could read past them.
        ASSERT_GT(saved.size(), original.size());
        // Covers the header of section 0 as well. As those bytes never change, the chain reaches
        // the new section through a next offset that the header held from the start.
        EXPECT_TRUE(std::equal(original.begin(), original.end(), saved.begin())) << "section 0 changed";
        const std::vector<json> headers = Headers(gex.Path);
        ASSERT_EQ(headers.size(), 2u);
        EXPECT_EQ(headers[1]["version"], "6.3.0");
        EXPECT_TRUE(SignatureValid(gex.Path, headers[1]));
        EXPECT_FALSE(fs::exists(dir / "~gex.nimbal"));
        EXPECT_FALSE(fs::exists(dir / "gex.nimbal.orig"));

        const json reloaded = Load(server, gex.Path);
        bool found = false;
        // Looked up by name, so the test does not depend on where the server places the group.
        for (const json& group : reloaded["run"]["trackGroupInfo"]["trackGroups"]) {
            if (group["name"] != "my track") {
                continue;
            }
            found = true;
            EXPECT_EQ(group["tracks"][0]["uuid"], uuid);
            EXPECT_EQ(group["tracks"][0]["userCreated"], true);
            EXPECT_EQ(group["tracks"][0]["colors"], json({{1, 2, 3}, {4, 5, 6}}));
        }
        EXPECT_TRUE(found);
        const json& groups = reloaded["run"]["trackGroupInfo"]["trackGroups"];
        const auto child_group =
            std::find_if(groups.begin(), groups.end(), [](const json& g) { return g["name"] == "my child track"; });
        ASSERT_NE(child_group, groups.end());
        // The parent posted with the group must survive the reload, in both rounds.
        EXPECT_EQ((*child_group)["parentUuid"], parent);
        ASSERT_EQ(reloaded["run"]["geneListInfo"]["geneLists"].size(), 1u);
        EXPECT_EQ(reloaded["run"]["geneListInfo"]["geneLists"][0]["name"], "mine");
    }
}

TEST_F(LoadSave, SaveAsLeavesTheSourceAndAnswersThePathAsSent) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "src.nimbal");
    const std::vector<std::uint8_t> original = ReadBytes(gex.Path);
    const json doc = Load(server, gex.Path);
    // Relative save-as paths refer to the server's working directory.
    auto res = server.Post("/nimbal/saveas?Path=" + Q(gex.Path.string()) + "&SaveAsPath=copy.nimbal",
                           CustomTrackState(doc, ""));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body), json({{"path", "copy.nimbal"}}));
    EXPECT_EQ(ReadBytes(gex.Path), original);
    EXPECT_FALSE(fs::exists(dir / "~src.nimbal"));
    // The copy carries section 0 along with the saved state, so it can be loaded without the
    // source.
    EXPECT_EQ(Headers(dir / "copy.nimbal").size(), 2u);
    Load(server, dir / "copy.nimbal");

    // The strict decoder refuses the unknown key "Other" before the file or the body is looked at,
    // and the answer is 500 rather than 400.
    auto extra =
        server.Post("/nimbal/saveas?Path=" + Q(gex.Path.string()) + "&SaveAsPath=x.nimbal&Other=1", json::object());
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 500);
}

TEST_F(LoadSave, SaveAsOntoAnotherSpellingOfTheDatasetSavesInPlace) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "self.nimbal");
    fs::create_symlink(gex.Path, dir / "link.nimbal");
    const json doc = Load(server, gex.Path);
    // Both spellings are relative to the server's working directory, which is the test folder, and
    // both lead to the source file. The second pass saves over the result of the first, and the
    // count stays at two sections.
    for (const std::string spelling : {"./self.nimbal", "link.nimbal"}) {
        SCOPED_TRACE(spelling);
        auto res = server.Post("/nimbal/saveas?Path=" + Q(gex.Path.string()) + "&SaveAsPath=" + Q(spelling),
                               CustomTrackState(doc, ""));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json::parse(res->body), json({{"path", spelling}}));
        EXPECT_EQ(Headers(gex.Path).size(), 2u);
        EXPECT_FALSE(fs::exists(dir / "~self.nimbal"));
        Load(server, gex.Path);
    }
}

TEST_F(LoadSave, PostedIndicesAreChecked) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "idx.nimbal");
    const std::vector<std::uint8_t> original = ReadBytes(gex.Path);
    const json doc = Load(server, gex.Path);
    // Each case breaks the posted custom track in one way; the save must be
    // refused with a client answer and leave the file as it was.
    struct Case {
        std::string name;
        std::function<void(json& track)> mutate;
        std::string body;
    };
    // The delimiter x is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string too early.
    const std::string bad_input = R"x({"error":"Bad Input Parameters (PeltaServer)"})x";
    const std::vector<Case> cases = {
        {"assignment beyond the track's names", [](json& track) { track["assignments"][0] = 7; }, bad_input},
        {"fewer assignments than barcodes", [](json& track) { track["assignments"] = json::array({0}); }, bad_input},
        {"negative assignment", [](json& track) { track["assignments"][0] = -2; }, bad_input},
        {"more assignments than barcodes", [](json& track) { track["assignments"].push_back(0); }, bad_input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one mutation does not carry over into the next.
        json state = CustomTrackState(doc, "");
        c.mutate(state["trackGroupInfo"]["trackGroups"].back()["tracks"][0]);
        auto res = server.Post("/nimbal/save?Path=" + Q(gex.Path.string()), state);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, c.body);
        // The original bytes also serve as the starting point of the next case, so a refused save
        // that wrote anything would show up here.
        EXPECT_EQ(ReadBytes(gex.Path), original);
    }
}

/// A user-created re-analysis over the first barcodes, with a UMAP of
/// `rows` coordinate rows.
json ReAnalysis(std::size_t barcodes, std::size_t rows) {
    json coords = json::array();
    for (std::size_t r = 0; r < rows; ++r) {
        json row = json::array();
        for (std::size_t i = 0; i < barcodes; ++i) {
            // Each value encodes its row and column: three barcodes and two rows give 0, 1, 2 and
            // 10, 11, 12, the numbers expected after the reload in RefusedSavesWriteNothing.
            row.push_back(static_cast<double>(r * 10 + i));
        }
        coords.push_back(row);
    }
    json indices = json::array();
    for (std::size_t i = 0; i < barcodes; ++i) {
        indices.push_back(i);
    }
    // The UUIDs link the parts: the analysis names the submatrix as its parent, and the projection
    // names the analysis.
    return {{"name", "again"},
            {"uuid", "21111111-2222-4333-8444-555555555555"},
            {"parentUuid", "31111111-2222-4333-8444-555555555555"},
            {"default", false},
            {"userCreated", true},
            {"submatrix",
             {{"name", "subset"},
              {"uuid", "31111111-2222-4333-8444-555555555555"},
              {"userCreated", true},
              {"barcodeIndices", indices}}},
            {"projections",
             {{"umap",
               {{"coords", coords},
                {"type", 2},
                {"name", "umap"},
                {"uuid", "41111111-2222-4333-8444-555555555555"},
                {"parentUuid", "21111111-2222-4333-8444-555555555555"}}}}}};
}

/// A spatial projection whose fiducial frames nest `levels` deep.
std::string DeepFiducialsBody(std::size_t levels) {
    // Composed as text, since dumping a JSON tree nested this deep would recurse once per level
    // inside the test itself.
    std::string body = R"({"projections":{"spots":)";
    for (std::size_t i = 0; i < levels; ++i) {
        body += R"({"type":3,"coords":[[1],[2]],"fiducials":)";
    }
    // Closes one brace per level around the innermost null, then two more for "projections" and
    // the document. Two levels therefore end in null and four braces.
    body += "null" + std::string(levels, '}') + "}}";
    return body;
}

TEST_F(LoadSave, RefusedSavesWriteNothing) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "keep.nimbal");
    const std::vector<std::uint8_t> original = ReadBytes(gex.Path);
    const json doc = Load(server, gex.Path);
    const std::size_t n = doc["run"]["barcodes"].size();
    // Valid as it stands; each JSON case below copies it and breaks one thing, so the refusal can
    // be traced to that change.
    const json good = CustomTrackState(doc, "");
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    std::vector<Case> cases;
    {
        json s = good;
        s["analyses"].push_back(ReAnalysis(3, 1));
        cases.push_back({"analysis projection of one row", s.dump(), 400});
    }
    {
        json s = good;
        s["projections"]["flat"] = {{"coords", json::array({json::array({1, 2})})}, {"type", 0}, {"name", "flat"}};
        cases.push_back({"dataset-wide projection of one row", s.dump(), 400});
    }
    {
        json s = good;
        // The first row has two values and the second only one.
        s["projections"]["ragged"] = {{"coords", {{1, 2}, {3}}}, {"type", 0}, {"name", "ragged"}};
        cases.push_back({"rows of unequal length", s.dump(), 400});
    }
    {
        json s = good;
        json analysis = ReAnalysis(3, 2);
        // Valid indices run from 0 to n - 1, so n is the smallest one outside the dataset; the 0
        // beside it is valid.
        analysis["submatrix"]["barcodeIndices"] = json::array({0, static_cast<int>(n)});
        s["analyses"].push_back(analysis);
        cases.push_back({"submatrix index outside the dataset", s.dump(), 400});
    }
    {
        json s = good;
        s["trackGroupInfo"]["trackGroups"].back()["tracks"][0]["assignments"].push_back(0);
        cases.push_back({"custom track longer than the barcodes", s.dump(), 400});
    }
    // JSON the server cannot decode is answered with the plain status 500.
    cases.push_back({"fiducials nested 50000 deep", DeepFiducialsBody(50000), 500});

    // A second dataset used as a save-as target, to show that a refused save does not damage a
    // file already at that path.
    const fs::path existing = dir / "existing.nimbal";
    pt::WriteGeneExpressionDataset(existing);
    const std::vector<std::uint8_t> existing_bytes = ReadBytes(existing);
    // Every body is sent three ways: in place, to a path that does not exist, and onto the
    // existing dataset. The status must be the same each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = server.Post("/nimbal/save?Path=" + Q(gex.Path.string()), c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(ReadBytes(gex.Path), original);
        EXPECT_FALSE(fs::exists(dir / "~keep.nimbal"));
        EXPECT_FALSE(fs::exists(dir / "keep.nimbal.orig"));

        res = server.Post(
            "/nimbal/saveas?Path=" + Q(gex.Path.string()) + "&SaveAsPath=" + Q((dir / "new.nimbal").string()), c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // A refused save must not leave a partly written target behind.
        EXPECT_FALSE(fs::exists(dir / "new.nimbal"));

        res =
            server.Post("/nimbal/saveas?Path=" + Q(gex.Path.string()) + "&SaveAsPath=" + Q(existing.string()), c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(ReadBytes(existing), existing_bytes);
    }
    // The server is still up, and the same state with a readable projection saves.
    json fixed = good;
    // Differs from the first refused case only in having two coordinate rows instead of one, which
    // shows that the row count was the cause of that refusal.
    fixed["analyses"].push_back(ReAnalysis(3, 2));
    auto res = server.Post("/nimbal/save?Path=" + Q(gex.Path.string()), fixed);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json reloaded = Load(server, gex.Path);
    bool found = false;
    for (const json& analysis : reloaded["run"]["analyses"]) {
        if (analysis["uuid"] != "21111111-2222-4333-8444-555555555555") {
            continue;
        }
        found = true;
        EXPECT_EQ(analysis["projections"]["umap"]["coords"], json({{0.0, 1.0, 2.0}, {10.0, 11.0, 12.0}}));
        // Posted without parameters: they stay absent.
        EXPECT_TRUE(analysis["dimRedParams"].is_null()) << analysis["dimRedParams"];
        EXPECT_TRUE(analysis["submatrix"]["filterParams"].is_null()) << analysis["submatrix"]["filterParams"];
        EXPECT_EQ(analysis["submatrix"]["barcodeIndices"], json({0, 1, 2}));
    }
    EXPECT_TRUE(found);
}

TEST_F(LoadSave, OverrideOfNamesOnlyKeepsThePipelineAssignments) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "names.nimbal");
    const json doc = Load(server, gex.Path);
    json target;
    for (const json& group : doc["run"]["trackGroupInfo"]["trackGroups"]) {
        if (group["name"] == "Graph-Based") {
            target = group["tracks"][0];
        }
    }
    // Without a "Graph-Based" group the target would still be null, and the lookups below would
    // have nothing to work on.
    ASSERT_TRUE(target.is_object());
    json renamed = json::array();
    for (std::size_t i = 0; i < target["names"].size(); ++i) {
        renamed.push_back("renamed " + std::to_string(i));
    }
    json override_track = target;
    override_track["names"] = renamed;
    // Empty means that the pipeline's assignments are kept. This holds for an override; a custom
    // track with too few assignments is refused.
    override_track["assignments"] = json::array();
    override_track["uuid"] = "51111111-2222-4333-8444-555555555555";
    // Names the pipeline track being overridden, while the UUID set above is the override's own.
    override_track["overrideUUID"] = target["uuid"];
    json state = CustomTrackState(doc, "");
    // Overrides travel in a group list of their own, beside the ordinary trackGroupInfo.
    state["overrideGroupInfo"] = {
        {"selectedGroup", 0},
        {"trackGroups",
         {{{"name", "Graph-Based"}, {"selectedTrack", 0}, {"tracks", {override_track}}, {"parentUuid", ""}}}}};
    auto res = server.Post("/nimbal/save?Path=" + Q(gex.Path.string()), state);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The override takes its own UUID and keeps the pipeline track's assignments.
    bool found = false;
    const json reloaded = Load(server, gex.Path);
    for (const json& group : reloaded["run"]["trackGroupInfo"]["trackGroups"]) {
        for (const json& track : group["tracks"]) {
            // Searches all groups by the override's UUID, as its display names have changed.
            if (track["uuid"] != override_track["uuid"]) {
                continue;
            }
            found = true;
            EXPECT_EQ(track["names"], renamed);
            EXPECT_EQ(track["assignments"], target["assignments"]);
            EXPECT_EQ(track["overrideUUID"], target["uuid"]);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(LoadSave, SavingThroughASymbolicLinkSavesItsTarget) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "real.nimbal");
    // The link stores a bare file name, which is resolved against the link's own folder. The check
    // on read_symlink below compares this stored text.
    fs::create_symlink("real.nimbal", dir / "alias.nimbal");
    const json doc = Load(server, gex.Path);
    struct Case {
        std::string query;
        std::size_t sections;
    };
    // Save-as onto the link's target, then a plain save through the link.
    const Case cases[] = {
        {"/nimbal/saveas?Path=" + Q((dir / "alias.nimbal").string()) + "&SaveAsPath=" + Q(gex.Path.string()), 2},
        {"/nimbal/save?Path=" + Q((dir / "alias.nimbal").string()), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = server.Post(c.query, CustomTrackState(doc, ""));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        // Renaming a new file onto the link's path would turn the link into a regular file, so
        // this shows that the save went to the target.
        EXPECT_TRUE(fs::is_symlink(dir / "alias.nimbal"));
        EXPECT_EQ(fs::read_symlink(dir / "alias.nimbal"), fs::path("real.nimbal"));
        EXPECT_EQ(Headers(gex.Path).size(), c.sections);
        EXPECT_FALSE(fs::exists(dir / "~alias.nimbal"));
        EXPECT_FALSE(fs::exists(dir / "~real.nimbal"));
        EXPECT_FALSE(fs::exists(dir / "real.nimbal.orig"));
        // symlink_status does not follow links, so even a leftover link that points nowhere would
        // be noticed; a plain exists on the path would miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias.nimbal.orig")));
        Load(server, dir / "alias.nimbal");
    }
}

} // namespace
