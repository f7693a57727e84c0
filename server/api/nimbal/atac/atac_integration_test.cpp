// The genome-browser routes and motif z-scores through a running
// peltaserver on chromatin-accessibility fixtures: peak membership, gene
// tracks, the window errors, and cut sites compared with a recount of what
// tabix prints for the same window.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace server::api::nimbal::atac {
namespace {

namespace fs = std::filesystem;
namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

/// Fragments (0-based start, end, barcode) of the fixture's barcodes on
/// chr1 and chr2, one of a barcode the dataset does not hold.
std::string FragmentsText(const std::vector<std::string>& b) {
    // Needs at least six barcodes, since it indexes up to b[5]. Barcode 0 owns two chr1 fragments
    // and barcode 4 has its one fragment on chr2, so a request for chr1 must find two for the
    // first and none for the other.
    std::ostringstream text;
    // Rows are grouped by contig with ascending starts, because tabix refuses to index unsorted
    // positions. Each row has five columns, which TabixRecount relies on when it reads the printed
    // rows back word by word.
    text << "chr1\t100\t180\t" << b[0] << "\t1\n"
         << "chr1\t120\t300\t" << b[2] << "\t1\n"
         << "chr1\t150\t260\tGGGGGGGGGGGGGGGG-9\t1\n"
         << "chr1\t805\t900\t" << b[1] << "\t1\n"
         << "chr1\t810\t990\t" << b[3] << "\t2\n"
         << "chr1\t850\t950\t" << b[0] << "\t1\n"
         << "chr1\t860\t900\t" << b[5] << "\t1\n"
         << "chr2\t10\t90\t" << b[4] << "\t1\n";
    return text.str();
}

// Copies the file unchanged: binary mode and stream buffer iterators keep whitespace and line-end
// bytes that formatted reading would drop. A file that cannot be opened gives an empty vector, not
// an error.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A chromatin dataset in a folder of its own, with the tabix index of a
/// fragments file made by bgzip and tabix; the file itself lies beside the
/// dataset under the default name when `with_file`.
pt::ChromatinFixture WriteWithFragments(const fs::path& folder, bool with_file) {
    // The dataset is written twice because of a cycle: the fragments need the dataset's barcodes,
    // and the dataset needs the index built from those fragments. The first write supplies the
    // barcodes, the second replaces it at the same path with the index embedded.
    fs::create_directories(folder);
    pt::ChromatinFixture plain = pt::WriteChromatinDataset(folder / "atac.nimbal");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // bgzip reads the file.
    std::ofstream(folder / "fragments.tsv") << FragmentsText(plain.Matrix.Barcodes);
    // The single quotes let the folder path contain spaces; a single quote within the path itself
    // would end the quoting early. The && chain stops tabix from running when bgzip has failed.
    testsupport::RunCommand(
        "cd '" + folder.string() +
        "' && bgzip -c fragments.tsv > atac_fragments.tsv.gz && tabix -p bed atac_fragments.tsv.gz");
    pt::DatasetOptions options;
    options.FragmentsIndex = ReadBytes(folder / "atac_fragments.tsv.gz.tbi");
    pt::ChromatinFixture fx = pt::WriteChromatinDataset(folder / "atac.nimbal", options);
    // Without the file the dataset still carries its index. That state, index present but
    // fragments not found, differs from a dataset written with no index at all, and
    // ShapeWithoutFragments expects different answers for the two.
    if (!with_file) {
        fs::remove(folder / "atac_fragments.tsv.gz");
    }
    return fx;
}

/// An ATAC dataset on a 30,000,000-base chr1 (bins of 100,000 bases).
void WriteLongContigDataset(const fs::path& path, const pt::ChromatinFixture& atac) {
    // The numbers must agree with each other: 300 bins of 100,000 bases make the 30,000,000 bases
    // given as the contig's end.
    const pt::ordered_json scaffold = {{"name", "GRCh38"},
                                       {"contigs",
                                        {{{"name", "chr1"},
                                          {"bins", 300},
                                          {"binWidth", 100000},
                                          {"pos", {{"chrom", "chr1"}, {"start", 1}, {"end", 30000000}}}}}},
                                       {"species", pt::ordered_json::array()}};
    pt::NimbalFileBuilder b;
    b.AddRun("long", "ATAC", std::nullopt, scaffold);
    b.AddMatrix(atac.Matrix);
    // The five locations all lie on contig 0, while the matrix keeps the feature ids of the
    // ordinary fixture. The peak at 5,000,001 is therefore still called "chr2:1-100", as
    // WindowErrors expects. Four peaks start within the first 10,000,000 bases and the fifth lies
    // beyond, which lets a window of the maximum width be told from the whole contig.
    pt::ordered_json peaks = b.AddPeakLocations("peaks", scaffold, {0, 0, 0, 0, 0}, {101, 301, 801, 5000001, 25000001},
                                                {200, 450, 1000, 5000500, 25000500});
    // Peak indexes are cached by this UUID: it must differ from the other fixtures'.
    peaks["Uuid"] = pt::FixtureUuid(777);
    // The locations were already added to the builder, so changing the returned JSON is not
    // enough; the entry at position 0 has to be replaced with the changed copy before the file is
    // written.
    b.Replace("PeakLocations", 0, peaks);
    b.WriteTo(path);
}

/// The chromatin fixture's peaks over 100,000 barcodes: each row holds a
/// read at every 97th barcode from its own index on.
constexpr std::size_t kManyBarcodes = 100000;
// Features and peak locations stay those of the small fixture; just the barcodes and the counts
// are exchanged, so the peaks in a window are the same as there while the barcode count grows to
// 100,000.
void WriteManyBarcodeDataset(const fs::path& path, const pt::ChromatinFixture& atac) {
    pt::CountMatrix m = atac.Matrix;
    m.Barcodes.clear();
    for (std::size_t b = 0; b < kManyBarcodes; ++b) {
        m.Barcodes.push_back("B" + std::to_string(b) + "-1");
    }
    for (std::size_t f = 0; f < m.Counts.size(); ++f) {
        m.Counts[f].assign(kManyBarcodes, 0.0);
        // Starting at the row's own index shifts each row by one: row 0 has reads at barcodes 0,
        // 97 and 194, row 1 at 1, 98 and 195. ClustersCostWhatTheRequestSends depends on row 0's
        // positions.
        for (std::size_t b = f; b < kManyBarcodes; b += 97) {
            m.Counts[f][b] = 1;
        }
    }
    pt::NimbalFileBuilder b;
    b.AddRun("many", "ATAC", std::nullopt, atac.Scaffold);
    b.AddMatrix(m);
    pt::ordered_json peaks =
        b.AddPeakLocations("peaks", atac.Scaffold, atac.PeakContigs, atac.PeakStarts, atac.PeakEnds);
    // Must differ from the UUIDs 777 and 778 of the other datasets, since all are served by one
    // process that caches peak indexes by UUID.
    peaks["Uuid"] = pt::FixtureUuid(779);
    b.Replace("PeakLocations", 0, peaks);
    b.WriteTo(path);
}

/// The most memory the process has held (its peak resident size), in KiB;
/// ResetPeakMemory starts the count again from what it holds now.
std::int64_t PeakMemoryKb(pid_t pid) {
    // Linux only: the status file is scanned word by word until the label, and the next word is
    // the number in kB.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmHWM:") {
            std::int64_t kb = 0;
            status >> kb;
            return kb;
        }
    }
    // Marks the test as failed but lets it go on, because a function that returns a value cannot
    // use a fatal assertion. The 0 is a filler, not a measurement.
    ADD_FAILURE() << "no VmHWM for process " << pid;
    return 0;
}
// On Linux, writing 5 to clear_refs sets the peak resident size back to the current one. The
// temporary stream flushes when it is destroyed at the end of the statement, so the reset is done
// before the function returns.
void ResetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

/// A combined dataset ("ATAC-GEX"): two genes first, then the chromatin
/// fixture's five peaks, then the per-type totals of both.
pt::CountMatrix WriteCombinedDataset(const fs::path& path, const pt::ChromatinFixture& atac) {
    // The row order is fixed and CombinedDatasetPeaksGenesAndNormalisation uses it by number: rows
    // 0 and 1 are genes, 2 to 6 peaks, 7 the gene totals and 8 the peak totals. A row added or
    // moved here shifts those indexes.
    pt::CountMatrix m;
    m.FeatureIds = {"ENSG1", "ENSG2"};
    m.FeatureNames = {"GENXA", "GENXB"};
    m.FeatureTypes = {"Gene Expression", "Gene Expression"};
    // Barcode 5 has no reads in either gene, so its gene total is 0. This gives the normalisation
    // test a zero denominator to check.
    m.Counts = {{3, 0, 1, 0, 2, 0}, {0, 4, 4, 1, 0, 0}};
    for (std::size_t f = 0; f < 5; ++f) {
        m.FeatureIds.push_back(atac.Matrix.FeatureIds[f]);
        m.FeatureNames.push_back(atac.Matrix.FeatureNames[f]);
        m.FeatureTypes.push_back("Peaks");
        m.Counts.push_back(atac.Matrix.Counts[f]);
    }
    m.Barcodes = atac.Matrix.Barcodes;
    // Totals are kept apart by feature type. For barcode 2 the gene total is 1 + 4 = 5, whatever
    // its peaks hold.
    std::vector<double> genes(6, 0.0), peaks(6, 0.0);
    for (std::size_t b = 0; b < 6; ++b) {
        genes[b] = m.Counts[0][b] + m.Counts[1][b];
        for (std::size_t f = 2; f < 7; ++f) {
            peaks[b] += m.Counts[f][b];
        }
    }
    // Ids, names, types and counts are parallel lists, so the gene total has to come before the
    // peak total in each of them, as in the two count rows pushed below.
    m.FeatureIds.insert(m.FeatureIds.end(), {"type_sum_Gene Expression", "type_sum_Peaks"});
    m.FeatureNames.insert(m.FeatureNames.end(), {"type_sum_Gene Expression", "type_sum_Peaks"});
    m.FeatureTypes.insert(m.FeatureTypes.end(), {"Sum", "Sum"});
    m.Counts.push_back(genes);
    m.Counts.push_back(peaks);

    pt::NimbalFileBuilder b;
    b.AddRun("multiome", "ATAC-GEX", std::nullopt, atac.Scaffold);
    b.AddMatrix(m);
    // Combined datasets store one location per feature: the genes', the
    // peaks', and zeros for the totals.
    std::vector<std::uint32_t> contigs = {0, 0}, starts = {50, 700}, ends = {400, 950};
    // Appended in matrix order to keep one location per row: 2 genes, 5 peaks and 2 totals make 9
    // entries. A missing placeholder would leave the lists shorter than the matrix.
    contigs.insert(contigs.end(), atac.PeakContigs.begin(), atac.PeakContigs.end());
    starts.insert(starts.end(), atac.PeakStarts.begin(), atac.PeakStarts.end());
    ends.insert(ends.end(), atac.PeakEnds.begin(), atac.PeakEnds.end());
    contigs.insert(contigs.end(), {0, 0}), starts.insert(starts.end(), {0, 0}), ends.insert(ends.end(), {0, 0});
    pt::ordered_json locations = b.AddPeakLocations("peaks", atac.Scaffold, contigs, starts, ends);
    locations["Uuid"] = pt::FixtureUuid(778);
    b.Replace("PeakLocations", 0, locations);
    b.AddAnnotations(false, "genes", atac.GeneAnnotations, "gene-hash", "GENCODE", "protein_coding");
    b.AddAnnotations(true, "transcripts", atac.TranscriptAnnotations, "transcript-hash", "GENCODE", "protein_coding");
    b.WriteTo(path);
    // Handed back so that the test can work out the expected values from the same counts that were
    // written.
    return m;
}

// One server and one set of datasets serve all the tests, so tests must leave these folders as
// they are; those that delete or swap files work in a scratch folder of their own. The friend
// declaration lets the suite base reach the protected fixture hooks.
class AtacRoutes : public ::server::testing::IntegrationSuite<AtacRoutes> {
protected:
    friend class ::server::testing::IntegrationSuite<AtacRoutes>;
    static void WriteFixtures() {
        // Has to come first: the long, combined and many-barcode datasets are derived from this
        // fixture through the pointer set here.
        atac = new pt::ChromatinFixture(WriteWithFragments(*dir / "with", true));
        // The returned fixture is dropped because tests need just the files on disk; its peaks and
        // barcodes are those of the "with" dataset.
        WriteWithFragments(*dir / "nofile", false);
        pt::DatasetOptions motifs;
        motifs.MotifZScores = true;
        fs::create_directories(*dir / "motifs");
        // Written without a fragments index, which ShapeWithoutFragments uses for its failing
        // case.
        motif_fx = new pt::ChromatinFixture(pt::WriteChromatinDataset(*dir / "motifs" / "atac.nimbal", motifs));
        fs::create_directories(*dir / "long");
        WriteLongContigDataset(*dir / "long" / "atac.nimbal", *atac);
        fs::create_directories(*dir / "combined");
        combined = new pt::CountMatrix(WriteCombinedDataset(*dir / "combined" / "atac.nimbal", *atac));
        fs::create_directories(*dir / "many");
        WriteManyBarcodeDataset(*dir / "many" / "atac.nimbal", *atac);
    }
    // The suite owns these heap objects from WriteFixtures until here; tests borrow them and must
    // not delete them.
    static void DropFixtures() {
        delete combined;
        delete motif_fx;
        delete atac;
    }
    static std::string Dataset(const std::string& folder) { return (*dir / folder / "atac.nimbal").string(); }
    static httplib::Result Post(const std::string& route, const std::string& folder, const json& body) {
        return server->Post("/nimbal" + route + Query({{"Path", Dataset(folder)}}), body.dump());
    }
    // For requests that should succeed. A wrong status is recorded as a failure and the body is
    // still parsed; with no answer at all the caller gets a null JSON value. Tests that expect an
    // error status call Post directly.
    static json PostJson(const std::string& route, const std::string& folder, const json& body) {
        const auto answer = Post(route, folder, body);
        EXPECT_TRUE(answer);
        if (!answer) {
            return nullptr;
        }
        EXPECT_EQ(answer->status, 200) << answer->body;
        return json::parse(answer->body);
    }
    // The clusters cover the awkward cases: barcode 0 is in both c0 and c2, c2 names barcode 2
    // twice, and c1 is not visible yet must still get its members.
    static json Clusters() {
        return json::array({{{"name", "c0"}, {"indices", {0, 1, 4}}, {"color", {1, 2, 3}}, {"visible", true}},
                            {{"name", "c1"}, {"indices", {2, 3, 5}}, {"color", {4, 5, 6}}, {"visible", false}},
                            {{"name", "c2"}, {"indices", {0, 2, 2}}, {"color", {7, 8, 9}}, {"visible", true}}});
    }

    static pt::ChromatinFixture* atac;
    static pt::ChromatinFixture* motif_fx;
    static pt::CountMatrix* combined;
};
pt::ChromatinFixture* AtacRoutes::atac = nullptr;
pt::ChromatinFixture* AtacRoutes::motif_fx = nullptr;
pt::CountMatrix* AtacRoutes::combined = nullptr;

TEST_F(AtacRoutes, DensityListsClusterMembersAndGenes) {
    // The window ends at 900, inside the peak 801-1000, so a peak that overlaps just in part must
    // be listed too, with its full bounds.
    const json answer = PostJson("/peaks/density", "nofile", {{"Ranges", {"chr1:101-900"}}, {"clusters", Clusters()}});
    ASSERT_TRUE(answer["peaks"].is_array()) << answer.dump();
    ASSERT_EQ(answer["peaks"].size(), 3u);
    // Peak rows: 2 0 1 0 0 4 / 0 1 0 0 3 0 / 1 1 1 1 1 1.
    const std::vector<std::pair<std::string, json>> expected = {
        {"chr1:101-200", json::array({{0}, {2, 5}, {0, 2}})},
        {"chr1:301-450", json::array({{1, 4}, nullptr, nullptr})},
        {"chr1:801-1000", json::array({{0, 1, 4}, {2, 3, 5}, {0, 2}})},
    };
    // Members are the cluster's barcodes with a non-zero count in the peak's row. The first row, 2
    // 0 1 0 0 4, has reads at 0, 2 and 5: c0 (0, 1, 4) keeps 0, c1 (2, 3, 5) keeps 2 and 5, c2 (0,
    // 2, 2) keeps 0 and 2 once each. A cluster with no match is null, not an empty list.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answer["peaks"][i]["id"], expected[i].first);
        EXPECT_EQ(answer["peaks"][i]["members"], expected[i].second) << expected[i].first;
        EXPECT_EQ(answer["peaks"][i]["peak"]["start"], atac->PeakStarts[i]);
        EXPECT_EQ(answer["peaks"][i]["peak"]["end"], atac->PeakEnds[i]);
    }
    // The size counts the indices as sent, so c2 reports 3 although it names two distinct
    // barcodes.
    EXPECT_EQ(answer["clusterInfo"],
              json::array({{{"name", "c0"}, {"size", 3}, {"color", {1, 2, 3}}, {"visible", true}},
                           {{"name", "c1"}, {"size", 3}, {"color", {4, 5, 6}}, {"visible", false}},
                           {{"name", "c2"}, {"size", 3}, {"color", {7, 8, 9}}, {"visible", true}}}));
    ASSERT_EQ(answer["geneAnnotations"].size(), 2u);
    EXPECT_EQ(answer["geneAnnotations"][0]["name"], "GENEA");
    EXPECT_EQ(answer["geneAnnotations"][1]["name"], "GENEB");
    EXPECT_FALSE(answer["geneAnnotations"][0]["transcript"].is_null());
    // The density route leaves the cut sites null; they belong to the shape route.
    EXPECT_TRUE(answer["shapes"].is_null());
    // The scaffold in the answer is cut down to the requested window.
    EXPECT_EQ(answer["scaffold"]["contigs"][0]["pos"]["start"], 101);
    EXPECT_EQ(answer["scaffold"]["contigs"][0]["pos"]["end"], 900);
}

TEST_F(AtacRoutes, DensityDefaultsAndEmptyWindows) {
    // Checks three defaults at once: the key may be written in lower case, a bare contig name
    // means the whole contig, and a request without clusters gets one cluster "All" holding the
    // six barcodes.
    const json all = PostJson("/peaks/density", "nofile", {{"ranges", {"chr2"}}});
    EXPECT_EQ(all["clusterInfo"],
              json::array({{{"name", "All"}, {"size", 6}, {"color", {21, 48, 87}}, {"visible", true}}}));
    ASSERT_EQ(all["peaks"].size(), 2u);
    EXPECT_EQ(all["peaks"][0]["members"], json::array({{3}}));
    EXPECT_EQ(all["peaks"][1]["members"], json::array({{1, 5}}));
    EXPECT_EQ(all["scaffold"]["name"], "chr2");

    // This window falls in the gap between the peaks 301-450 and 801-1000. Peaks are null then,
    // while the gene overlapping the window is still reported.
    const json empty = PostJson("/peaks/density", "nofile", {{"Ranges", {"chr1:501-800"}}});
    EXPECT_TRUE(empty["peaks"].is_null()) << empty.dump();
    ASSERT_EQ(empty["geneAnnotations"].size(), 1u);
    EXPECT_EQ(empty["geneAnnotations"][0]["name"], "GENEB");

    // With neither peaks nor genes the two fields differ in form: peaks is null, geneAnnotations
    // an empty array. Clients can tell them apart, so both forms are pinned.
    const json none = PostJson("/peaks/density", "nofile", {{"Ranges", {"chr2:301-500"}}});
    EXPECT_TRUE(none["peaks"].is_null());
    EXPECT_EQ(none["geneAnnotations"], json::array());

    // A gene name is accepted in place of a range, and the scaffold is then named by gene name and
    // id.
    const json gene = PostJson("/peaks/density", "nofile", {{"Ranges", {"GENEA"}}});
    EXPECT_EQ(gene["scaffold"]["name"], "GENEA:ENSG1") << gene["scaffold"].dump();
    EXPECT_EQ(gene["scaffold"]["contigs"][0]["pos"]["start"], 1);
    // Reads the server's captured output and looks for "flanking: " followed at once by a newline;
    // a value printed after the label would not match.
    std::ifstream out(*dir / "peltaserver.out");
    std::stringstream log;
    log << out.rdbuf();
    EXPECT_NE(log.str().find("flanking: \n"), std::string::npos);
}

TEST_F(AtacRoutes, CombinedDatasetPeaksGenesAndNormalisation) {
    // The peaks are matrix rows 2 to 6: each peak answers its own row's id and barcodes.
    const json density = PostJson("/peaks/density", "combined", {{"Ranges", {"chr1:101-900"}}});
    ASSERT_EQ(density["peaks"].size(), 3u) << density.dump();
    EXPECT_EQ(density["peaks"][0]["id"], "chr1:101-200");
    // Row 2 has reads at 0, 2 and 5. Using the peak's position 0 as the matrix row would read
    // GENXA, 3 0 1 0 2 0, and give 0, 2 and 4 instead.
    EXPECT_EQ(density["peaks"][0]["members"], json::array({{0, 2, 5}}));
    EXPECT_EQ(density["peaks"][1]["id"], "chr1:301-450");
    EXPECT_EQ(density["peaks"][1]["members"], json::array({{1, 4}}));

    // Asks for one feature's normalised values, one per barcode. It uses non-fatal checks because
    // it returns a value.
    auto expression = [&](const std::string& feature) {
        const auto answer =
            server->Get("/nimbal/genes/exp" +
                        Query({{"Path", Dataset("combined")}, {"Genes", feature}, {"CombineMethod", "normsum"}}));
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
        return json::parse(answer->body);
    };
    const json peak = expression("chr1:101-200");
    const json gene = expression("GENXB");
    // Each feature is divided by the total of its own type, scaled to 10,000 and passed through
    // log1p. GENXB at barcode 2 is 4 of 5 gene reads, so log1p(8000), about 8.987; dividing by the
    // total of all reads would give less. Barcode 5 has no gene reads and must yield 0, not a
    // division by zero.
    for (std::size_t b = 0; b < 6; ++b) {
        const double peaks_total = combined->Counts[8][b];
        const double genes_total = combined->Counts[7][b];
        EXPECT_NEAR(peak[b].get<double>(),
                    peaks_total == 0 ? 0 : std::log1p(combined->Counts[2][b] / peaks_total * 1e4), 1e-9);
        EXPECT_NEAR(gene[b].get<double>(),
                    genes_total == 0 ? 0 : std::log1p(combined->Counts[1][b] / genes_total * 1e4), 1e-9);
    }

    // Both types are searchable in a combined dataset: part of a peak's location finds a peak, a
    // gene name finds a gene. NumResults of 1 limits the answer to a single option.
    for (const auto& [text, type] :
         std::vector<std::pair<std::string, std::string>>{{"chr2:201", "Peaks"}, {"GENXA", "Gene Expression"}}) {
        const auto answer = server->Get("/nimbal/peaks_genes/search" +
                                        Query({{"Path", Dataset("combined")}, {"Feature", text}, {"NumResults", "1"}}));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const json options = json::parse(answer->body)["options"];
        ASSERT_EQ(options.size(), 1u) << text;
        EXPECT_EQ(options[0]["type"], type) << text;
    }
}

TEST_F(AtacRoutes, WindowErrors) {
    struct Case {
        std::string folder;
        json ranges;
        int status;
        std::string error; // empty: an empty body
    };
    const std::vector<Case> cases = {
        {"nofile", json::array(), 416, "A range or gene is required to search for peaks."},
        {"nofile", {"chr1:100"}, 400, "Invalid location format."},
        {"nofile", {"chr1:x-200"}, 400, "Invalid location format."},
        {"nofile", {"chr1:150-180"}, 400, "Invalid location format."},
        {"nofile", {"chr2:100-chr1:500"}, 400, "Invalid location format."},
        {"nofile", {"chr1:500-300"}, 400, "Invalid location format."},
        {"nofile", {"chrZ:1-500"}, 400, "Invalid location format."},
        {"nofile", {"chr1:101-900", "nonsense"}, 400, "Invalid location format."},
        {"long", {"chr1:1-20000000"}, 416, "Cannot return results for a window larger than 10000000 bases."},
        {"long", {"chr1"}, 416, "Cannot return results for a window larger than 10000000 bases."},
        {"long", {"chr1:1-10000001"}, 416, "Cannot return results for a window larger than 10000000 bases."},
        {"nofile", std::vector<std::string>(101, "chr2"), 416, "Cannot return results for more than 100 ranges."},
    };
    // The whole body is compared, so an extra field would fail as well. Bounds are inclusive:
    // chr1:1-10000001 spans one base more than the limit. One bad range refuses the entire
    // request, even next to a good one.
    for (const Case& c : cases) {
        const auto answer = Post("/peaks/density", c.folder, {{"Ranges", c.ranges}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << c.ranges.dump() << ": " << answer->body;
        EXPECT_EQ(json::parse(answer->body), json({{"error", c.error}})) << c.ranges.dump();
    }
    // Spans 200,000 bases far from the contig's start and reaches just the peak at 5,000,001,
    // whose id comes from the matrix and not from its location.
    const json small = PostJson("/peaks/density", "long", {{"Ranges", {"chr1:4900001-5100000"}}});
    ASSERT_EQ(small["peaks"].size(), 1u);
    EXPECT_EQ(small["peaks"][0]["id"], "chr2:1-100");
    // A window of exactly the maximum, and exactly the most ranges, are served.
    const json widest = PostJson("/peaks/density", "long", {{"Ranges", {"chr1:1-10000000"}}});
    EXPECT_EQ(widest["peaks"].size(), 4u) << widest.dump();
    // Repeated ranges are not merged: chr2 has two peaks, so 100 copies give 200 entries.
    const json most = PostJson("/peaks/density", "nofile", {{"Ranges", std::vector<std::string>(100, "chr2")}});
    EXPECT_EQ(most["peaks"].size(), 200u);

    // Three bodies that cannot be served: JSON that is not an object, JSON cut off midway, and a
    // cluster index of 6 where six barcodes allow 0 to 5. The status is left open, but the server
    // has to answer and must not report success.
    for (const std::string& body : {std::string("[1,2]"), std::string("{\"Ranges\":"),
                                    json({{"Ranges", {"chr1"}}, {"clusters", {{{"indices", {6}}}}}}).dump()}) {
        const auto answer = server->Post("/nimbal/peaks/density" + Query({{"Path", Dataset("nofile")}}), body);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->status, 200) << body;
    }
}

TEST_F(AtacRoutes, ClustersCostWhatTheRequestSends) {
    // The most clusters, all but one empty, over 100,000 barcodes: a flag per
    // barcode and cluster would take 100 MB.
    json clusters = json::array();
    for (int c = 0; c < 1000; ++c) {
        clusters.push_back({{"name", "c" + std::to_string(c)}, {"indices", json::array()}});
    }
    // Unsorted, with 97 twice and with 5, which has no read in row 0. The members must come back
    // as 0 and 97, sorted and without repeats, while the size stays at the 4 indices sent.
    clusters[998]["indices"] = {97, 0, 97, 5};
    clusters[999]["indices"] = {0, 194};
    // The reset must precede the first reading. Otherwise an earlier, higher peak would hide what
    // this request uses, and the difference below could be 0 whatever it allocates.
    ResetPeakMemory(server->Pid());
    const std::int64_t before = PeakMemoryKb(server->Pid());
    const json answer = PostJson("/peaks/density", "many", {{"Ranges", {"chr1"}}, {"clusters", clusters}});
    // The allowance of 40 MiB leaves room for ordinary work yet stays well under the 100 MB of a
    // full flag table.
    EXPECT_LT(PeakMemoryKb(server->Pid()) - before, 40 * 1024);
    ASSERT_EQ(answer["peaks"].size(), 3u) << answer.dump().substr(0, 200);
    const json& members = answer["peaks"][0]["members"];
    ASSERT_EQ(members.size(), 1000u);
    EXPECT_TRUE(members[0].is_null());
    EXPECT_EQ(members[998], json({0, 97}));
    EXPECT_EQ(members[999], json({0, 194}));
    EXPECT_EQ(answer["clusterInfo"][998]["size"], 4);

    // The 1,001st cluster is refused even though it is empty: the limit counts clusters, not their
    // indices.
    clusters.push_back({{"name", "one more"}, {"indices", json::array()}});
    const auto refused = Post("/peaks/density", "many", {{"Ranges", {"chr1"}}, {"clusters", clusters}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json::parse(refused->body), json({{"error", "Cannot return results for more than 1000 clusters."}}));
}

/// Cut sites per cluster recounted from what tabix prints for the window.
std::vector<std::map<std::string, std::int64_t>> TabixRecount(const fs::path& file, const std::string& region,
                                                              const std::vector<std::string>& barcodes,
                                                              const std::vector<std::vector<int>>& clusters) {
    // The region is 1-based as tabix expects, while the printed starts are the file's 0-based
    // values. They are used as printed, with no shift.
    const std::string lines = testsupport::RunCommand("tabix '" + file.string() + "' " + region);
    std::vector<std::map<std::string, std::int64_t>> sites(clusters.size());
    std::istringstream in(lines);
    std::string chrom, start, end, barcode, rest;
    // Takes five words at a time, one fragment row each; the last column is read to stay aligned
    // and is not used as a weight.
    while (in >> chrom >> start >> end >> barcode >> rest) {
        const auto at = std::find(barcodes.begin(), barcodes.end(), barcode);
        // Fragments of barcodes outside the dataset, such as the fixture's GGGGGGGGGGGGGGGG-9, do
        // not count.
        if (at == barcodes.end()) {
            continue;
        }
        const int b = static_cast<int>(at - barcodes.begin());
        for (std::size_t c = 0; c < clusters.size(); ++c) {
            // Tests membership, so a fragment counts once per cluster however often the cluster
            // names its barcode, and it counts in each cluster that holds it.
            if (std::find(clusters[c].begin(), clusters[c].end(), b) != clusters[c].end()) {
                // Both ends of a fragment are cut sites, and neither is checked against the
                // window. Keys are the positions as text, so that the map converts to a JSON
                // object like the server's.
                ++sites[c][start];
                ++sites[c][end];
            }
        }
    }
    return sites;
}

TEST_F(AtacRoutes, ShapeCutSitesMatchATabixRecount) {
    const json shaped = PostJson("/peaks/shape", "with", {{"Ranges", {"chr1", "chr2"}}, {"clusters", Clusters()}});
    ASSERT_TRUE(shaped["shapes"].is_array()) << shaped.dump();
    // The recount gets c2 as 0 and 2, without the repeat the request sends. The two agree only if
    // the server does not count a barcode twice for being listed twice.
    const auto expected = TabixRecount(*dir / "with" / "atac_fragments.tsv.gz", "chr1:1-1000", atac->Matrix.Barcodes,
                                       {{0, 1, 4}, {2, 3, 5}, {0, 2}});
    ASSERT_EQ(shaped["shapes"].size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(shaped["shapes"][c], json(expected[c])) << "cluster " << c;
    }
    // A fragment from 100 to 180 of barcode 0, in clusters 0 and 2.
    EXPECT_EQ(shaped["shapes"][0]["100"], 1);
    EXPECT_EQ(shaped["shapes"][2]["180"], 1);
    EXPECT_FALSE(shaped["shapes"][1].contains("100"));
    // Only the first range's first contig: nothing of chr2.
    EXPECT_FALSE(shaped["shapes"][0].contains("10"));
    // Three peaks of chr1 and two of chr2: the second range adds peaks even though it adds no cut
    // sites.
    EXPECT_EQ(shaped["peaks"].size(), 5u);

    // With all barcodes in one cluster, equal positions add up: the fragments 805-900 and 860-900
    // belong to different barcodes, so position 900 counts 2.
    const json all = PostJson("/peaks/shape", "with", {{"Ranges", {"chr1"}}});
    ASSERT_EQ(all["shapes"].size(), 1u);
    EXPECT_EQ(all["shapes"][0], json(TabixRecount(*dir / "with" / "atac_fragments.tsv.gz", "chr1:1-1000",
                                                  atac->Matrix.Barcodes, {{0, 1, 2, 3, 4, 5}})[0]));
}

TEST_F(AtacRoutes, ShapeWithoutFragments) {
    // The index is in the dataset but the file is not beside it. That is an ordinary answer with
    // null shapes, the clusters still listed.
    const json unknown = PostJson("/peaks/shape", "nofile", {{"Ranges", {"chr1"}}});
    EXPECT_TRUE(unknown["shapes"].is_null());
    EXPECT_EQ(unknown["clusterInfo"][0]["name"], "All");

    // Here the dataset has no index at all, which is expected to give a 500 with an empty body.
    const auto no_index = Post("/peaks/shape", "motifs", {{"Ranges", {"chr1"}}});
    ASSERT_TRUE(no_index);
    EXPECT_EQ(no_index->status, 500);
    EXPECT_EQ(no_index->body, "");

    // A remembered file that disappears: 404 once, then probing finds nothing.
    testsupport::TempDir scratch;
    fs::create_directories(scratch / "gone");
    WriteWithFragments(scratch / "gone", true);
    const std::string gone = (scratch / "gone" / "atac.nimbal").string();
    auto shape = [&] {
        return server->Post("/nimbal/peaks/shape" + Query({{"Path", gone}}), json({{"Ranges", {"chr1"}}}).dump());
    };
    // This first success is needed: it makes the server remember where the file is, without which
    // the removal below would not lead to a 404.
    const auto first = shape();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    EXPECT_TRUE(json::parse(first->body)["shapes"].is_array());
    fs::remove(scratch / "gone" / "atac_fragments.tsv.gz");
    const auto missing = shape();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(json::parse(missing->body), json({{"error", "The specified fragments file could not be accessed."}}));
    const auto again = shape();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(json::parse(again->body)["shapes"].is_null());
}

TEST_F(AtacRoutes, ShapeOfADatasetReplacedAtItsPath) {
    // The replacement lists the barcodes in reverse: barcode index 0 is then
    // the last barcode, whose one fragment runs from 860 to 900.
    testsupport::TempDir scratch;
    const pt::ChromatinFixture first = WriteWithFragments(scratch / "swap", true);
    const std::string path = (scratch / "swap" / "atac.nimbal").string();
    // The same request is sent before and after the swap, so a different answer can come only from
    // the dataset behind the path.
    const json body = {{"Ranges", {"chr1"}}, {"clusters", {{{"name", "first"}, {"indices", {0}}}}}};
    auto shape = [&] {
        const auto answer = server->Post("/nimbal/peaks/shape" + Query({{"Path", path}}), body.dump());
        EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
        return answer ? json::parse(answer->body)["shapes"] : json();
    };
    // Barcode 0 has the chr1 fragments 100-180 and 850-950, hence four positions counted once
    // each.
    EXPECT_EQ(shape(), json::array({{{"100", 1}, {"180", 1}, {"850", 1}, {"950", 1}}}));

    // Only the barcode list is reversed; the counts keep their columns. The fragments file stays
    // in place too, so its existing index can be embedded again.
    pt::CountMatrix reversed = first.Matrix;
    std::reverse(reversed.Barcodes.begin(), reversed.Barcodes.end());
    pt::NimbalFileBuilder b;
    b.AddRun("reversed", "ATAC", std::nullopt, first.Scaffold);
    b.AddMatrix(reversed);
    b.AddPeakLocations("peaks", first.Scaffold, first.PeakContigs, first.PeakStarts, first.PeakEnds);
    b.AddFragmentsIndex("fragments", ReadBytes(scratch / "swap" / "atac_fragments.tsv.gz.tbi"));
    b.WriteTo(scratch / "swap" / "next.nimbal");
    // The replacement is complete before it takes the old name. The rename swaps it in with one
    // step, so the server cannot open a half-written dataset at this path.
    fs::rename(scratch / "swap" / "next.nimbal", path);
    // Barcodes remembered from the first dataset would give the four positions above again.
    EXPECT_EQ(shape(), json::array({{{"860", 1}, {"900", 1}}}));
}

TEST_F(AtacRoutes, MotifZScores) {
    auto get = [&](const std::string& folder, const std::string& motif) {
        return server->Get("/nimbal/motifs/coloring" + Query({{"Path", Dataset(folder)}, {"Motif", motif}}));
    };
    // The third motif row, which checks that a row is picked by its name and not simply taken from
    // the start.
    const auto last = get("motifs", "RUNX1");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->status, 200);
    EXPECT_EQ(json::parse(last->body), json({{"zscores", motif_fx->MotifRows[2]}}));
    const auto cleaned = get("motifs", "AGL3");
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(json::parse(cleaned->body), json({{"zscores", {0.5, -1.25, 0.0, 2.0, 0.0, 0.0}}}));

    // Motif names are case-sensitive, and the message repeats the name as it was sent.
    const auto wrong_case = get("motifs", "agl3");
    ASSERT_TRUE(wrong_case);
    EXPECT_EQ(wrong_case->status, 400);
    EXPECT_EQ(json::parse(wrong_case->body), json({{"error", "The agl3 motif was not found in this dataset"}}));

    // A dataset without motif scores is not an error: the status is 200 with null scores, unlike
    // the 400 for an unknown motif in a dataset that has them.
    const auto no_table = get("nofile", "AGL3");
    ASSERT_TRUE(no_table);
    EXPECT_EQ(no_table->status, 200);
    EXPECT_EQ(json::parse(no_table->body), json({{"zscores", nullptr}}));

    // An unexpected query parameter makes this route fail with an empty body, even though the path
    // and motif are valid.
    const auto extra =
        server->Get("/nimbal/motifs/coloring" + Query({{"Path", Dataset("motifs")}, {"Motif", "AGL3"}, {"_", "1"}}));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 500);
    EXPECT_EQ(extra->body, "");
}

} // namespace
} // namespace server::api::nimbal::atac
