#pragma once

#include "peltakit/error/peltakit_error.h"

/// Labels that each own a run of one flat index list: feature types,
/// feature classes and barcode classes.

#include "peltakit/nimbal/json_binder.h"
#include "peltakit/util/set/set.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal {

/// A label class whose offsets do not fit its index list (negative,
/// decreasing, past the end, or a label without an offset), indices attached
/// twice ("indices already attached to LabelClass object"), or an index
/// outside the list it indexes.
class LabelClassError : public peltakit::PeltakitError {
public:
    explicit LabelClassError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// Label i owns Indices[Offsets[i] .. Offsets[i + 1]), the last label up to
/// the end of Indices. JSON keys "labels", "offsets", "indices"; a stored
/// class keeps labels and offsets as its table of contents and the indices
/// in a block of their own, attached after reading.
struct LabelClass {
    static constexpr std::string_view kJsonName = "LabelClass";

    std::vector<std::string> Labels;
    std::vector<std::int64_t> Offsets;
    /// Absent (null) in a table of contents.
    std::optional<std::vector<std::int64_t>> Indices;

    /// A copy of the indices owned by the first label equal to `label`; empty
    /// when no label matches.
    /// @throws LabelClassError when that label's offsets do not fit Indices.
    std::vector<std::int64_t> GetIndices(std::string_view label) const;
    std::vector<std::string> GetLabels() const { return Labels; }
    /// The labels owning more than one index, in label order.
    /// @throws LabelClassError as CheckOffsets.
    std::vector<std::string> GetMultiFeatureLabels() const;
    /// Same labels and offsets, no indices.
    LabelClass GetTableOfContents() const;
    /// True when Indices is present and non-empty.
    bool IndicesAttached() const noexcept { return Indices.has_value() && !Indices->empty(); }
    /// Sets Indices.
    /// @throws LabelClassError "indices already attached to LabelClass
    /// object" when Indices is already non-empty.
    void AttachIndices(std::vector<std::int64_t> indices);
    /// Every index, as a set.
    util::set::Int64Set DistinctIndices() const;
    /// Indices itself (empty when absent).
    const std::vector<std::int64_t>& GetAllIndices() const noexcept;

    /// The run [first, second) of Indices label i owns.
    /// @throws LabelClassError when i has no offset or the run does not lie
    /// inside Indices in order.
    std::pair<std::size_t, std::size_t> RangeOf(std::size_t i) const;
    /// Checks every label's run (RangeOf), so that no later access can fail.
    void CheckOffsets() const;
    /// CheckOffsets, and every index in [0, count).
    void CheckIndicesBelow(std::int64_t count) const;

    template <class Binder_, class Self_>
    static void Bind(Binder_& b, Self_& s) {
        b("labels", s.Labels);
        b("offsets", s.Offsets);
        b("indices", s.Indices);
    }
};

} // namespace peltakit::nimbal
