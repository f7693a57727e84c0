#include "peltakit/peltaio/genes/gene_annotations.h"

#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/peltaio/genes/annotation_json.h"

namespace peltakit::peltaio::genes {
namespace {

constexpr std::string_view kWhat = GeneAnnotations::kJsonName;

} // namespace

bool GeneAnnotations::Less(std::size_t i, std::size_t j) const {
    for (std::size_t row : {i, j}) {
        detail::RequireEntry(Refs.size(), row, kWhat, "refs");
        detail::RequireEntry(Starts.size(), row, kWhat, "starts");
        detail::RequireEntry(Ends.size(), row, kWhat, "ends");
    }
    if (Refs[i] != Refs[j]) {
        return Refs[i] < Refs[j];
    }
    if (Starts[i] != Starts[j]) {
        return Starts[i] < Starts[j];
    }
    return Ends[i] < Ends[j];
}

void GeneAnnotations::Swap(std::size_t i, std::size_t j) {
    const bool with_strands = Strands.size() == Names.size();
    for (std::size_t row : {i, j}) {
        detail::RequireEntry(Refs.size(), row, kWhat, "refs");
        detail::RequireEntry(Starts.size(), row, kWhat, "starts");
        detail::RequireEntry(Ends.size(), row, kWhat, "ends");
        detail::RequireEntry(Names.size(), row, kWhat, "names");
        detail::RequireEntry(IDs.size(), row, kWhat, "ids");
    }
    std::swap(Refs[i], Refs[j]);
    std::swap(Starts[i], Starts[j]);
    std::swap(Ends[i], Ends[j]);
    std::swap(Names[i], Names[j]);
    std::swap(IDs[i], IDs[j]);
    if (with_strands) {
        std::swap(Strands[i], Strands[j]);
    }
}

void GeneAnnotations::Sort() {
    const std::size_t rows = Len();
    if (rows == 0) {
        return;
    }
    const bool with_strands = Strands.size() == Names.size();
    // Checking the last row covers every row of a column.
    detail::RequireEntry(Starts.size(), rows - 1, kWhat, "starts");
    detail::RequireEntry(Ends.size(), rows - 1, kWhat, "ends");
    detail::RequireEntry(Names.size(), rows - 1, kWhat, "names");
    detail::RequireEntry(IDs.size(), rows - 1, kWhat, "ids");
    const std::vector<std::size_t> order = detail::SortedOrder(Refs, Starts, Ends, rows);
    detail::ApplyOrder(Refs, order);
    detail::ApplyOrder(Starts, order);
    detail::ApplyOrder(Ends, order);
    detail::ApplyOrder(Names, order);
    detail::ApplyOrder(IDs, order);
    if (with_strands) {
        detail::ApplyOrder(Strands, order);
    }
}

GffFeature GeneAnnotations::Get(std::size_t i) const {
    detail::RequireEntry(Refs.size(), i, kWhat, "refs");
    detail::RequireEntry(Starts.size(), i, kWhat, "starts");
    detail::RequireEntry(Ends.size(), i, kWhat, "ends");
    detail::RequireEntry(Names.size(), i, kWhat, "names");
    detail::RequireEntry(IDs.size(), i, kWhat, "ids");
    std::int8_t strand = 0;
    if (!Strands.empty()) {
        detail::RequireEntry(Strands.size(), i, kWhat, "strands");
        strand = Strands[i];
    }
    GffFeature f;
    f.SeqId = detail::ContigName(Scaffold, Refs[i], kWhat, i);
    f.Type = "gene";
    f.Start = Starts[i];
    f.End = Ends[i];
    f.Strand = strand;
    f.Attributes = {{"gene_name", Names[i]}, {"gene_id", IDs[i]}};
    return f;
}

nlohmann::ordered_json GeneAnnotations::ToJson() const { return detail::WriteTable(*this); }

std::string GeneAnnotations::Hash() const { return detail::HashJson(ToJson()); }

GeneAnnotations GeneAnnotations::FromJson(const nlohmann::json& j) { return detail::ReadTable<GeneAnnotations>(j); }

} // namespace peltakit::peltaio::genes
