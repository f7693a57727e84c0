/*
 * Hands the gene table's row operations and JSON round trip to shared detail templates, and itself
 * builds a GFF feature from one row. Hash digests what ToJson returns, so changing the stored form
 * changes the hash as well.
 */
#include "peltakit/peltaio/genes/gene_annotations.h"

#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/peltaio/genes/annotation_json.h"

namespace peltakit::peltaio::genes {
namespace {

constexpr std::string_view kWhat = GeneAnnotations::kJsonName;

} // namespace

bool GeneAnnotations::Less(std::size_t i, std::size_t j) const { return detail::LessRow(*this, i, j); }

void GeneAnnotations::Swap(std::size_t i, std::size_t j) { detail::SwapRows(*this, i, j); }

void GeneAnnotations::Sort() { detail::SortRows(*this); }

GffFeature GeneAnnotations::Get(std::size_t i) const {
    // Has to run first, because the vector indexing below does no bounds check of its own.
    detail::RequireRow(*this, i);
    // A table without strands is valid, so the empty column must not be indexed; its rows report
    // 0, unknown.
    const std::int8_t strand = Strands.empty() ? std::int8_t{0} : Strands[i];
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
