#include "peltakit/peltaio/genes/transcript_annotations.h"

#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/peltaio/genes/annotation_json.h"

namespace peltakit::peltaio::genes {
namespace {

constexpr std::string_view kWhat = TranscriptAnnotations::kJsonName;

const std::string& DictionaryEntry(const std::vector<std::string>& dictionary, std::int64_t index,
                                   std::string_view key, std::size_t row) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= dictionary.size()) {
        throw AnnotationError(std::string(kWhat) + " row " + std::to_string(row) + ": " + std::string(key) + " " +
                              std::to_string(index) + " outside its dictionary (" +
                              std::to_string(dictionary.size()) + " entries)");
    }
    return dictionary[static_cast<std::size_t>(index)];
}

} // namespace

bool TranscriptAnnotations::Less(std::size_t i, std::size_t j) const {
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

void TranscriptAnnotations::Swap(std::size_t i, std::size_t j) {
    for (std::size_t row : {i, j}) {
        detail::RequireEntry(Refs.size(), row, kWhat, "refs");
        detail::RequireEntry(Starts.size(), row, kWhat, "starts");
        detail::RequireEntry(Ends.size(), row, kWhat, "ends");
        detail::RequireEntry(Types.size(), row, kWhat, "types");
        detail::RequireEntry(GeneIndices.size(), row, kWhat, "geneIndices");
        detail::RequireEntry(TranscriptIndices.size(), row, kWhat, "transcriptIndices");
        detail::RequireEntry(Strands.size(), row, kWhat, "strands");
    }
    std::swap(Refs[i], Refs[j]);
    std::swap(Starts[i], Starts[j]);
    std::swap(Ends[i], Ends[j]);
    std::swap(Types[i], Types[j]);
    std::swap(GeneIndices[i], GeneIndices[j]);
    std::swap(TranscriptIndices[i], TranscriptIndices[j]);
    std::swap(Strands[i], Strands[j]);
}

void TranscriptAnnotations::Sort() {
    const std::size_t rows = Len();
    if (rows == 0) {
        return;
    }
    detail::RequireEntry(Starts.size(), rows - 1, kWhat, "starts");
    detail::RequireEntry(Ends.size(), rows - 1, kWhat, "ends");
    detail::RequireEntry(Types.size(), rows - 1, kWhat, "types");
    detail::RequireEntry(GeneIndices.size(), rows - 1, kWhat, "geneIndices");
    detail::RequireEntry(TranscriptIndices.size(), rows - 1, kWhat, "transcriptIndices");
    detail::RequireEntry(Strands.size(), rows - 1, kWhat, "strands");
    const std::vector<std::size_t> order = detail::SortedOrder(Refs, Starts, Ends, rows);
    detail::ApplyOrder(Refs, order);
    detail::ApplyOrder(Starts, order);
    detail::ApplyOrder(Ends, order);
    detail::ApplyOrder(Types, order);
    detail::ApplyOrder(GeneIndices, order);
    detail::ApplyOrder(TranscriptIndices, order);
    detail::ApplyOrder(Strands, order);
}

GffFeature TranscriptAnnotations::Get(std::size_t i) const {
    detail::RequireEntry(Refs.size(), i, kWhat, "refs");
    detail::RequireEntry(Starts.size(), i, kWhat, "starts");
    detail::RequireEntry(Ends.size(), i, kWhat, "ends");
    detail::RequireEntry(Types.size(), i, kWhat, "types");
    detail::RequireEntry(GeneIndices.size(), i, kWhat, "geneIndices");
    detail::RequireEntry(TranscriptIndices.size(), i, kWhat, "transcriptIndices");
    detail::RequireEntry(Strands.size(), i, kWhat, "strands");
    GffFeature f;
    f.SeqId = detail::ContigName(Scaffold, Refs[i], kWhat, i);
    if (auto it = TranscriptTypeMap.find(Types[i]); it != TranscriptTypeMap.end()) {
        f.Type = it->second;
    }
    f.Start = Starts[i];
    f.End = Ends[i];
    f.Strand = Strands[i];
    f.Attributes = {{"gene_id", DictionaryEntry(GeneIDs, GeneIndices[i], "gene index", i)},
                    {"transcript_id", DictionaryEntry(TranscriptIDs, TranscriptIndices[i], "transcript index", i)}};
    return f;
}

nlohmann::ordered_json TranscriptAnnotations::ToJson() const { return detail::WriteTable(*this); }

std::string TranscriptAnnotations::Hash() const { return detail::HashJson(ToJson()); }

TranscriptAnnotations TranscriptAnnotations::FromJson(const nlohmann::json& j) { return detail::ReadTable<TranscriptAnnotations>(j); }

} // namespace peltakit::peltaio::genes
