/*
 * Resolves labels to their runs in one flat index list and checks that the runs fit. RangeOf is
 * the single place where offsets are interpreted and validated, and the lookups and checks go
 * through it before touching the list. Absent indices are treated as an empty list throughout.
 */
#include "peltakit/nimbal/label_class.h"

namespace peltakit::nimbal {

std::pair<std::size_t, std::size_t> LabelClass::RangeOf(std::size_t i) const {
    const std::vector<std::int64_t>& indices = GetAllIndices();
    const auto size = static_cast<std::int64_t>(indices.size());
    if (i >= Offsets.size()) {
        throw LabelClassError("label class: label " + std::to_string(i) + " has no offset (" +
                              std::to_string(Offsets.size()) + " offsets)");
    }
    const std::int64_t first = Offsets[i];
    // The next offset ends the run only if a next label exists too; otherwise the run goes to the
    // end of the list. Offsets {0, 2} with two labels and three indices give [0, 2) and [2, 3).
    const std::int64_t end = i + 1 < Offsets.size() && i + 1 < Labels.size() ? Offsets[i + 1] : size;
    // An empty run, first == end, is accepted. Passing this test means 0 <= first <= end <= size,
    // which the casts to unsigned below rely on.
    if (first < 0 || first > end || end > size) {
        throw LabelClassError("label class: offsets of label " + std::to_string(i) + " [" + std::to_string(first) +
                              ", " + std::to_string(end) + ") do not fit " + std::to_string(size) + " indices");
    }
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(end)};
}

void LabelClass::CheckOffsets() const {
    for (std::size_t i = 0; i < Labels.size(); ++i) {
        // The range is dropped; the call is made for its exception.
        RangeOf(i);
    }
}

void LabelClass::CheckIndicesBelow(std::int64_t count) const {
    CheckOffsets();
    for (std::int64_t index : GetAllIndices()) {
        if (index < 0 || index >= count) {
            throw LabelClassError("label class: index " + std::to_string(index) + " outside [0, " +
                                  std::to_string(count) + ")");
        }
    }
}

std::vector<std::int64_t> LabelClass::GetIndices(std::string_view label) const {
    for (std::size_t i = 0; i < Labels.size(); ++i) {
        // With duplicate labels the first one wins, and only its run is checked.
        if (Labels[i] == label) {
            const auto [first, end] = RangeOf(i);
            const std::vector<std::int64_t>& indices = GetAllIndices();
            return std::vector<std::int64_t>(indices.begin() + static_cast<std::ptrdiff_t>(first),
                                             indices.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    return {};
}

std::vector<std::string> LabelClass::GetMultiFeatureLabels() const {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < Labels.size(); ++i) {
        const auto [first, end] = RangeOf(i);
        // The unsigned difference cannot wrap, because RangeOf has ensured first <= end.
        if (end - first > 1) {
            labels.push_back(Labels[i]);
        }
    }
    return labels;
}

LabelClass LabelClass::GetTableOfContents() const {
    // Indices stays absent in the copy, so a list can still be attached to it.
    LabelClass toc;
    toc.Labels = Labels;
    toc.Offsets = Offsets;
    return toc;
}

void LabelClass::AttachIndices(std::vector<std::int64_t> indices) {
    // A present but empty list does not count as attached and may be replaced. The offsets are not
    // compared with the new list here; CheckOffsets does that.
    if (IndicesAttached()) {
        throw LabelClassError("indices already attached to LabelClass object");
    }
    Indices = std::move(indices);
}

util::set::Int64Set LabelClass::DistinctIndices() const {
    return util::set::Int64Set(std::span<const std::int64_t>(GetAllIndices()));
}

const std::vector<std::int64_t>& LabelClass::GetAllIndices() const noexcept {
    // Static, so that the reference returned for absent indices stays valid after the call.
    static const std::vector<std::int64_t> kNone;
    return Indices ? *Indices : kNone;
}

} // namespace peltakit::nimbal
