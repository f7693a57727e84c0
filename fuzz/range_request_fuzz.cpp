// Reads arbitrary text as the body of a genome-window request and resolves
// its ranges (gene ids and names, contig names, explicit ranges across
// contigs, the flanking rule) on a small genome with genes and peaks. Text
// that is not a JSON body is also read as ranges, one a line, after a
// flanking line. Failures must be exceptions; anything else (a crash, a
// sanitizer report, a leak, a huge allocation) is a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/peltaio/genes/gene_annotations.h"
#include "server/api/common/request.h"
#include "server/api/nimbal/utils/peak_index.h"
#include "server/api/nimbal/utils/range_request.h"
#include "server/api/utils/gene_query.h"
#include "server/api/utils/json_body.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

namespace pio = peltakit::peltaio;
namespace nu = server::api::nimbal::utils;

/// The window cap of the server's default setting.
constexpr std::int64_t kMaxWindow = 10'000'000;
/// Ranges read from one input, so the work stays in proportion to it.
constexpr std::size_t kMaxRanges = 64;

pio::Scaffold Genome() {
    pio::Scaffold s;
    s.Name = "genome";
    for (const auto& [name, end, width] : {std::tuple<const char*, std::int64_t, std::int64_t>{"chr1", 1000, 100},
                                           {"chr2", 500, 100},
                                           {"chrM", 20'000'000, 10'000}}) {
        pio::Contig c;
        c.Name = name;
        c.BinWidth = width;
        c.Bins = (end + width - 1) / width;
        c.Coordinates = {name, 1, end};
        s.Contigs.push_back(c);
    }
    return s;
}

struct Indexes {
    pio::Scaffold scaffold = Genome();
    server::api::utils::GeneQuery genes;
    nu::PeakQuery peaks;
};

const Indexes& GenomeIndexes() {
    static const Indexes indexes = [] {
        Indexes x;
        peltakit::peltaio::genes::GeneAnnotations table;
        table.Scaffold = x.scaffold;
        table.Refs = {0, 0, 1, 2};
        table.Starts = {10, 400, 0, 0};
        table.Ends = {200, 990, 500, 19'999'000};
        table.Names = {"GENEA", "GENEB", "GENEA", "LONG"};
        table.IDs = {"G1", "G2", "G3", "G4"};
        x.genes = server::api::utils::NewGeneQuery(table);
        const nu::PeakData data{{0, 0, 1, 2}, {100, 300, 1, 5000}, {200, 450, 100, 9000}};
        const std::vector<std::optional<std::map<std::string, std::string>>> attributes(4);
        x.peaks = nu::NewPeakQuery(x.scaffold, data, attributes, {0, 1, 2, 3});
        return x;
    }();
    return indexes;
}

void Resolve(const nu::GenomeRangeForm& form) {
    const Indexes& x = GenomeIndexes();
    std::vector<nu::PeakArray> peaks;
    std::vector<pio::Scaffold> scaffolds;
    pelta_fuzz::Refused(
        [&] { nu::ParsePeakRangeRequests(x.scaffold, x.genes, x.peaks, form, kMaxWindow, peaks, scaffolds); });
}

nu::GenomeRangeForm LinesForm(std::string_view text) {
    nu::GenomeRangeForm form;
    bool first = true;
    while (!text.empty() && form.Ranges.size() < kMaxRanges) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (first) {
            form.Flanking = std::string(line);
            first = false;
        } else {
            form.Ranges.emplace_back(line);
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return form;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The flanking of gene windows is printed to standard output.
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    server::api::common::Request request;
    request.body = std::string(text);
    nu::GenomeRangeForm form;
    bool decoded = false;
    try {
        server::api::utils::UnmarshalJSONFromBody(request, form);
        decoded = true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
    if (decoded && form.Ranges.size() <= kMaxRanges) {
        Resolve(form);
    }
    Resolve(LinesForm(text));
    return 0;
}
