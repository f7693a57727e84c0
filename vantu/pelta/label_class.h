#pragma once

// LabelClass: items (integer indices) grouped under named labels, each label's
// items one stretch of a single flat list. The dataset reader uses it for the
// feature types of a count matrix, whose items are feature indices of the file.
//
//   labels   ["Gene Expression", "Antibody Capture"]
//   offsets  [0, 3]                 label i owns indices[offsets[i] .. offsets[i+1])
//   indices  [0, 1, 2, 3, 4]        the last label owns the rest
//
// An empty `indices` means none are attached yet: the JSON of a matrix record
// carries labels and offsets only, and the indices come from a block of their
// own (attach_indices).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::pelta {

class JsonReader;

class LabelClass {
public:
    std::vector<std::string> labels;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> indices;

    /// A class with the given labels and offsets and no indices.
    /// @throws Error "Label and offsets length unequal".
    static LabelClass from_labels(std::vector<std::string> labels, std::vector<std::int64_t> offsets);

    /// Takes `new_indices` as the indices.
    /// @throws Error "Indices already attached to LabelClass object." when the
    /// class already holds some (it then stays unchanged).
    void attach_indices(std::vector<std::int64_t> new_indices);

    /// Removes every label for which `keep` is false, with its offset and its
    /// stretch of indices, and returns the removed indices in removal order.
    /// The remaining offsets are shifted to describe the shortened list.
    /// @throws Error when the offsets do not fit the labels and indices (one
    /// per label, non-decreasing, none beyond the indices); nothing changes.
    std::vector<std::int64_t> retain_labels(const std::function<bool(std::string_view)>& keep);

    /// Checks that the offsets fit the labels and indices: one per label,
    /// non-decreasing, none negative or beyond the number of indices.
    /// @throws Error naming the first offset that does not fit.
    void validate() const;

    /// Reads the JSON form: an object with the optional keys "labels"
    /// (strings), "offsets" (integers) and "indices" (integers or null), others
    /// skipped; or an array of exactly those three values.
    /// @throws JsonError
    static LabelClass read_json(JsonReader& in);

    /// Parses one whole document of the JSON form.
    /// @throws JsonError
    static LabelClass from_json(std::string_view text);

    bool operator==(const LabelClass&) const = default;
};

} // namespace vantu::pelta
