/*
 * Checks that the flanking text of a range request reaches standard output as one escaped line,
 * whether or not the request itself is accepted.
 */
#include "server/api/nimbal/utils/range_request.h"

#include "peltakit/peltaio/genes/gene_annotations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace server::api::nimbal::utils {
namespace {

namespace pio = peltakit::peltaio;

TEST(ParsePeakRangeRequests, TheFlankingTextIsPrintedEscaped) {
    // Standard output also carries the port line: a flanking text with a
    // line feed or a terminal sequence must not add or rewrite a line.
    const nlohmann::json scaffold = {{"name", "GRCh38"},
                                     {"contigs",
                                      {{{"name", "chr1"},
                                        {"bins", 100},
                                        {"binWidth", 100},
                                        {"pos", {{"chrom", "chr1"}, {"start", 1}, {"end", 10000}}}}}},
                                     {"species", nlohmann::json::array()}};
    // One gene, G1, spans 100 to 200 on a scaffold whose single contig has 100 bins of width 100,
    // matching its end of 10000.
    const auto genes = api::utils::NewGeneQuery(pio::genes::GeneAnnotations::FromJson({{"scaffold", scaffold},
                                                                                       {"refs", {0}},
                                                                                       {"starts", {100}},
                                                                                       {"ends", {200}},
                                                                                       {"names", {"GA"}},
                                                                                       {"ids", {"G1"}}}));
    const pio::Scaffold run = *genes.Scaffold;
    // The peak's 120 and 130 lie inside the gene's span, and the peaks use the same scaffold as
    // the genes.
    const PeakQuery peaks = NewPeakQuery(run, PeakData{{0}, {120}, {130}}, {std::nullopt}, {0});
    GenomeRangeForm form;
    form.Ranges = {"G1"};
    // Holds the three kinds of character under test: a line feed, an escape byte that starts a
    // terminal sequence, and a backslash.
    form.Flanking = "10\nPORT 1\x1b[2J\\";
    std::vector<PeakArray> found_peaks;
    std::vector<pio::Scaffold> found_scaffolds;
    testing::internal::CaptureStdout();
    // An exception must not leave the test here, or the capture would never be ended.
    try {
        ParsePeakRangeRequests(run, genes, peaks, form, 0, found_peaks, found_scaffolds);
    } catch (const std::exception&) {
        // Only the printed text matters here.
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // The line feed becomes \x0a, the escape byte \x1b and the backslash is doubled; the one real
    // line feed is the final one.
    EXPECT_EQ(printed, "flanking: 10\\x0aPORT 1\\x1b[2J\\\\\n");
}

} // namespace
} // namespace server::api::nimbal::utils
