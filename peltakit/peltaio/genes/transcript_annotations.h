#pragma once

#include "peltakit/peltaio/genes/annotation_column.h"
#include "peltakit/peltaio/genes/gff_feature.h"
#include "peltakit/peltaio/genes/transcript_tables.h"
#include "peltakit/peltaio/scaffold.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::peltaio::genes {

/// The transcript parts (exons and UTRs) of a reference genome as a columnar
/// table, one row per part. GeneIDs and TranscriptIDs are dictionaries that
/// the rows point into. Stored as one JSON object with the keys of Bind, in
/// that order; every per-row column (strands included) has one entry per
/// row.
///
/// As for GeneAnnotations, columns and references come from a file and are
/// checked before use.
struct TranscriptAnnotations {
    peltaio::Scaffold Scaffold;
    /// Distinct gene ids.
    std::vector<std::string> GeneIDs;
    /// Distinct transcript ids.
    std::vector<std::string> TranscriptIDs;
    /// Kind of each part (TranscriptTypeMap).
    std::vector<TranscriptAnnotationType> Types;
    /// Per row, index into GeneIDs.
    std::vector<std::int64_t> GeneIndices;
    /// Per row, index into TranscriptIDs.
    std::vector<std::int64_t> TranscriptIndices;
    std::vector<std::int64_t> Refs;
    std::vector<std::int64_t> Starts;
    std::vector<std::int64_t> Ends;
    std::vector<std::int8_t> Strands;
    /// Copied from the annotation record on reading; not stored, not hashed.
    std::string Source;
    std::string Filter;
    /// JSON keys that were missing or null when the table was read.
    std::set<std::string> AbsentKeys;

    static constexpr std::string_view kJsonName = "transcript annotations";
    /// The stored keys in order. ToJson and FromJson add AbsentKeys to what
    /// the binder reads and writes.
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("scaffold", self.Scaffold);
        b("geneIds", self.GeneIDs, detail::Column{detail::ColumnRows::Dictionary});
        b("transcriptIds", self.TranscriptIDs, detail::Column{detail::ColumnRows::Dictionary});
        b("types", self.Types, detail::Column{});
        b("geneIndices", self.GeneIndices, detail::Column{});
        b("transcriptIndices", self.TranscriptIndices, detail::Column{});
        b("refs", self.Refs, detail::Column{});
        b("starts", self.Starts, detail::Column{});
        b("ends", self.Ends, detail::Column{});
        b("strands", self.Strands, detail::Column{});
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailTable(failure); }

    /// Number of rows: the length of Refs.
    std::size_t Len() const noexcept { return Refs.size(); }
    /// Row order: by ref, then start, then end.
    /// @throws AnnotationError when a row lacks one of the three.
    bool Less(std::size_t i, std::size_t j) const;
    /// Exchanges rows i and j in every per-row column; the dictionaries are
    /// not touched.
    /// @throws AnnotationError when a column lacks one of the rows.
    void Swap(std::size_t i, std::size_t j);
    /// Sorts the rows in place in the order of Less.
    /// @throws AnnotationError, before moving anything, when a per-row column
    /// is shorter than Refs.
    void Sort();
    /// Row i as a feature whose type is TranscriptTypeMap[type] (empty for
    /// an unknown type), attributes ("gene_id", ...) and ("transcript_id", ...).
    /// @throws AnnotationError for a row outside the table, a short column, or
    /// a reference outside the scaffold or a dictionary.
    GffFeature Get(std::size_t i) const;
    /// MD5 of the table's compact JSON (Source and Filter excluded).
    /// @throws AnnotationError when the table cannot be encoded.
    std::string Hash() const;

    /// The stored JSON form, keys in the order of Bind.
    nlohmann::ordered_json ToJson() const;
    /// Reads the stored JSON form, as GeneAnnotations::FromJson.
    /// @throws PeltaFormatError
    static TranscriptAnnotations FromJson(const nlohmann::json& j);
};

} // namespace peltakit::peltaio::genes
