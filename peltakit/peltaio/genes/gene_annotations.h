#pragma once

#include "peltakit/peltaio/genes/annotation_column.h"
#include "peltakit/peltaio/genes/gff_feature.h"
#include "peltakit/peltaio/scaffold.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::peltaio::genes {

/// The genes of a reference genome as a columnar table, one row per gene.
/// Stored as one JSON object with the keys of Bind, in that order. Every
/// column has one entry per row (Len() = length of Refs) except Strands,
/// which may be empty (every strand unknown).
///
/// The table comes from a file, so nothing guarantees that the columns are
/// long enough or that the references point into the scaffold: Get, Less,
/// Swap and Sort check and throw AnnotationError instead of reading out of
/// bounds.
struct GeneAnnotations {
    /// The genome the rows refer to.
    peltaio::Scaffold Scaffold;
    /// Contig index of each row in Scaffold.
    std::vector<std::int64_t> Refs;
    std::vector<std::int64_t> Starts;
    std::vector<std::int64_t> Ends;
    /// Gene names.
    std::vector<std::string> Names;
    /// Gene ids.
    std::vector<std::string> IDs;
    /// 1 plus, −1 minus, 0 unknown; empty when the table has no strands.
    std::vector<std::int8_t> Strands;
    /// Copied from the annotation record on reading; not stored, not hashed.
    std::string Source;
    std::string Filter;
    /// JSON keys that were missing or null when the table was read; Hash
    /// writes such a column as null while it is still empty.
    std::set<std::string> AbsentKeys;

    static constexpr std::string_view kJsonName = "gene annotations";
    /// The stored keys in order. ToJson and FromJson add AbsentKeys to what
    /// the binder reads and writes.
    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& self) {
        b("scaffold", self.Scaffold);
        b("refs", self.Refs, detail::Column{});
        b("starts", self.Starts, detail::Column{});
        b("ends", self.Ends, detail::Column{});
        b("names", self.Names, detail::Column{});
        b("ids", self.IDs, detail::Column{});
        b("strands", self.Strands, detail::Column{detail::ColumnRows::EachOrNone});
    }
    static void OnJsonFailure(const util::json::FieldFailure& failure) { detail::FailTable(failure); }

    /// Number of rows: the length of Refs.
    std::size_t Len() const noexcept { return Refs.size(); }
    /// Row order: by ref, then start, then end.
    /// @throws AnnotationError when a row lacks one of the three.
    bool Less(std::size_t i, std::size_t j) const;
    /// Exchanges rows i and j in every column; Strands only when it has an
    /// entry for every row.
    /// @throws AnnotationError when a column lacks one of the rows.
    void Swap(std::size_t i, std::size_t j);
    /// Sorts the rows in place in the order of Less (rows equal in all three
    /// keys keep no defined order).
    /// @throws AnnotationError, before moving anything, when a column is
    /// shorter than Refs.
    void Sort();
    /// Row i as a feature of type "gene" on the contig Refs[i], attributes
    /// ("gene_name", name) and ("gene_id", id), strand 0 without strands.
    /// @throws AnnotationError for a row outside the table, a short column or
    /// a reference outside the scaffold.
    GffFeature Get(std::size_t i) const;
    /// MD5 of the table's compact JSON (Source and Filter excluded) as 32
    /// lower-case hexadecimal digits.
    /// @throws AnnotationError when the table cannot be encoded.
    std::string Hash() const;

    /// The stored JSON form, keys in the order of Bind.
    nlohmann::ordered_json ToJson() const;
    /// Reads the stored JSON form: keys matched without regard to case,
    /// unknown keys ignored, a missing column read as empty.
    /// @throws PeltaFormatError when the value is not an object or a column
    /// is not a list of the right type.
    static GeneAnnotations FromJson(const nlohmann::json& j);
};

} // namespace peltakit::peltaio::genes
