#include "server/api/nimbal/genelist/genelist.h"

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace server::api::nimbal::genelist {
namespace {

namespace nb = peltakit::nimbal;
namespace pt = peltakit::testing;

// Features: two genes sharing a name up to case, a gene and an antibody
// sharing the name "ABC", and ids that differ only in case.
pt::CountMatrix Features() {
    pt::CountMatrix m;
    m.FeatureIds = {"ENSG1", "ENSG2", "ENSG3", "ABC_TotalSeq", "ensg5"};
    m.FeatureNames = {"CD3E", "cd3e", "ABC", "ABC", "NKG7"};
    m.FeatureTypes = {"Gene Expression", "Gene Expression", "Gene Expression", "Antibody Capture", "Gene Expression"};
    m.Barcodes = {"AAACCTGAGAAACCAT-1", "AAACCTGAGAAACCGC-1"};
    m.Counts = {{1, 0}, {0, 1}, {2, 0}, {0, 3}, {1, 1}};
    return m;
}

class GeneListImport : public ::testing::Test {
protected:
    void SetUp() override {
        pt::NimbalFileBuilder b;
        b.AddRun("sample", "", std::nullopt, std::nullopt);
        b.AddMatrix(Features());
        dataset = (dir.path() / "ds.nimbal").string();
        b.WriteTo(dataset);
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::vector<nb::GeneList> Import(const std::string& name, const std::string& text) {
        auto reader = nb::NewNimbalReader(dataset);
        return ImportGeneListCSV(Write(name, text), *reader);
    }

    testsupport::TempDir dir;
    std::string dataset;
};

nb::GeneRecord Gene(std::string name, std::string id, std::string type) {
    nb::GeneRecord g;
    g.Name = std::move(name);
    g.Id = std::move(id);
    g.Type = std::move(type);
    return g;
}

TEST_F(GeneListImport, MatchesNamesAndIdsWithoutRegardToCase) {
    struct Case {
        std::string label, file, text;
        std::vector<nb::GeneList> expected;
    };
    const std::string gex = "Gene Expression";
    const std::vector<Case> cases = {
        // A name matches every feature with it (case-folded), only of the
        // default type; the text is kept as written.
        {"names",
         "mine.csv",
         "Gene\nCd3E\nabc\n",
         {{"mine.csv",
           {Gene("Cd3E", "ENSG1", gex), Gene("Cd3E", "ENSG2", gex), Gene("abc", "ENSG3", gex)},
           "log2max"}}},
        // A type column selects the other feature of a shared name.
        {"typed names",
         "t.csv",
         "name,FeatureType\nABC,Antibody Capture\n",
         {{"t.csv", {Gene("ABC", "ABC_TotalSeq", "Antibody Capture")}, "log2max"}}},
        // Id wins over name for matching; an empty name cell falls back to
        // the dataset's name; the id is kept as written.
        {"ids and names",
         "i.csv",
         "ID,Name\nensg1,Mine\nENSG3,\n",
         {{"i.csv", {Gene("Mine", "ensg1", gex), Gene("ABC", "ENSG3", "Gene Expression")}, "log2max"}}},
        // No header: the first row with a known id fixes the column.
        {"headerless ids",
         "ids.txt",
         "nothing,here\nx,ENSG2\ny,abc_totalseq\n",
         {{"ids.txt", {Gene("cd3e", "ENSG2", gex), Gene("ABC", "abc_totalseq", "Antibody Capture")}, "log2max"}}},
        // Lists in order of first appearance; a list matching nothing goes;
        // the same id in two lists is fine.
        {"lists",
         "l.csv",
         "List,Gene\nB,NKG7\nA,NKG7\nC,none\nB,abc\n",
         {{"B", {Gene("NKG7", "ensg5", gex), Gene("abc", "ENSG3", gex)}, "log2max"},
          {"A", {Gene("NKG7", "ensg5", gex)}, "log2max"}}},
        // Rows too short for a detected column add nothing.
        {"short rows", "s.csv", "List,ID\nA\nA,ENSG1\n,\n", {{"A", {Gene("CD3E", "ENSG1", gex)}, "log2max"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Import(c.file, c.text), c.expected);
    }
}

TEST_F(GeneListImport, Errors) {
    struct Case {
        std::string text, message;
    };
    const std::vector<Case> cases = {
        {"Gene\nCD3\"E\n", "Gene list not formatted as CSV."},
        {"", "Empty gene list supplied."},
        {"\n\n", "Empty gene list supplied."},
        {"foo,bar\nbaz,qux\n", "Could not identify feature names or IDs that match this file."},
        {"Gene\nunknown\n", "No names or IDs from the feature lists match this file."},
        {"ID\nENSG1\nensg1\nENSG1\n", "Detected duplicate rows with the same feature ID in the same list."},
        {"List,Gene\nA,CD3E\nA,cd3e\n", "Detected duplicate rows with the same feature ID in the same list."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::expect_error_exact<GeneListError>([&] { Import("g.csv", c.text); }, "GeneListError: " + c.message);
    }
}

TEST_F(GeneListImport, MissingFileIsNoClientError) {
    auto reader = nb::NewNimbalReader(dataset);
    EXPECT_THROW(ImportGeneListCSV((dir.path() / "absent.csv").string(), *reader), std::runtime_error);
    try {
        ImportGeneListCSV((dir.path() / "absent.csv").string(), *reader);
    } catch (const GeneListError&) {
        FAIL() << "a missing file is a plain error";
    } catch (const std::runtime_error&) {
    }
}

TEST_F(GeneListImport, ExportReadsBackAsTheSameLists) {
    const std::vector<nb::GeneList> lists = {
        {"first, with comma", {Gene("CD3E", "ENSG1", "Gene Expression"), Gene("\"q\"", "ENSG3", "")}, "log2max"},
        {"second", {Gene("ABC", "ABC_TotalSeq", "Antibody Capture")}, "log2max"},
    };
    const std::string path = (dir.path() / "out.csv").string();
    Write("out.csv", "old contents that are longer than the new file will be ............\n");
    ExportGeneListCSV(path, lists);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "List,Name,ID,FeatureType\n"
                          "\"first, with comma\",CD3E,ENSG1,Gene Expression\n"
                          "\"first, with comma\",\"\"\"q\"\"\",ENSG3,\n"
                          "second,ABC,ABC_TotalSeq,Antibody Capture\n");
    auto reader = nb::NewNimbalReader(dataset);
    EXPECT_EQ(ImportGeneListCSV(path, *reader), lists);
}

TEST_F(GeneListImport, FailedExportKeepsTheOldFile) {
    // The export cannot even start in a missing folder; nothing is left behind.
    EXPECT_THROW(ExportGeneListCSV((dir.path() / "no" / "x.csv").string(), {}), std::runtime_error);
    // A directory at the target: the new file is written, the rename fails,
    // and the scratch file is removed again.
    std::filesystem::create_directory(dir.path() / "taken");
    std::ofstream(dir.path() / "taken" / "keep") << "x";
    EXPECT_THROW(ExportGeneListCSV((dir.path() / "taken").string(), {}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "taken" / "keep"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u); // ds.nimbal and taken
}

} // namespace
} // namespace server::api::nimbal::genelist
