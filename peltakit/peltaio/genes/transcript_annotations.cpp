/*
 * Passes sorting, swapping and JSON work on the transcript table to shared detail templates, and
 * turns single rows into GFF features. A row stores its gene and transcript ids as indices, which
 * Get resolves through DictionaryEntry. Hash depends on the exact output of ToJson.
 */
#include "peltakit/peltaio/genes/transcript_annotations.h"

#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/peltaio/genes/annotation_json.h"

namespace peltakit::peltaio::genes {
namespace {

constexpr std::string_view kWhat = TranscriptAnnotations::kJsonName;

// Returns a reference into the dictionary, valid only while that vector is unchanged; Get copies
// the string into its attributes at once. The key and row serve only the error text.
const std::string& DictionaryEntry(const std::vector<std::string>& dictionary, std::int64_t index, std::string_view key,
                                   std::size_t row) {
    // With 3 entries, indices 0 to 2 pass while 3 and -1 throw; an empty dictionary rejects every
    // index. The sign is tested before the cast to unsigned.
    if (index < 0 || static_cast<std::uint64_t>(index) >= dictionary.size()) {
        throw AnnotationError(std::string(kWhat) + " row " + std::to_string(row) + ": " + std::string(key) + " " +
                              std::to_string(index) + " outside its dictionary (" + std::to_string(dictionary.size()) +
                              " entries)");
    }
    return dictionary[static_cast<std::size_t>(index)];
}

} // namespace

bool TranscriptAnnotations::Less(std::size_t i, std::size_t j) const { return detail::LessRow(*this, i, j); }

void TranscriptAnnotations::Swap(std::size_t i, std::size_t j) { detail::SwapRows(*this, i, j); }

void TranscriptAnnotations::Sort() { detail::SortRows(*this); }

GffFeature TranscriptAnnotations::Get(std::size_t i) const {
    detail::RequireRow(*this, i);
    GffFeature f;
    f.SeqId = detail::ContigName(Scaffold, Refs[i], kWhat, i);
    // An unlisted kind, such as 7, is not an error: Type just stays empty.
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

TranscriptAnnotations TranscriptAnnotations::FromJson(const nlohmann::json& j) {
    return detail::ReadTable<TranscriptAnnotations>(j);
}

} // namespace peltakit::peltaio::genes
