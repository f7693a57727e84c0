/*
 * Builds label classes from lists or JSON and filters them by label while keeping labels, offsets
 * and indices in step. Reading and building do not check offset values against the indices,
 * because the indices may be attached later. That check is made by validate, which retain_labels
 * runs before it changes anything.
 */
#include "vantu/pelta/label_class.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/json_reader.h"

#include <algorithm>

namespace vantu::pelta {

namespace {

std::vector<std::int64_t> read_integers(JsonReader& in) {
    std::vector<std::int64_t> out;
    read_json_list(in, [&] { out.push_back(in.read_integer<std::int64_t>()); });
    return out;
}

} // namespace

// Compares only the counts. With offsets [0, 3] the result does not pass validate until at least 3
// indices are attached.
LabelClass LabelClass::from_labels(std::vector<std::string> labels, std::vector<std::int64_t> offsets) {
    if (labels.size() != offsets.size()) {
        throw Error("Label and offsets length unequal");
    }
    LabelClass c;
    c.labels = std::move(labels);
    c.offsets = std::move(offsets);
    return c;
}

void LabelClass::attach_indices(std::vector<std::int64_t> new_indices) {
    // Emptiness is the only mark of "not attached", so attaching an empty list leaves the class
    // open to a later attach.
    if (!indices.empty()) {
        throw Error("Indices already attached to LabelClass object.");
    }
    indices = std::move(new_indices);
}

void LabelClass::validate() const {
    const auto total = static_cast<std::int64_t>(indices.size());
    if (offsets.size() != labels.size()) {
        throw Error("LabelClass has " + std::to_string(labels.size()) + " labels but " +
                    std::to_string(offsets.size()) + " offsets");
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Equal neighbours are allowed and give a label an empty stretch; an offset equal to the
        // total does the same for the last label.
        if (offsets[i] < 0 || offsets[i] > total || (i > 0 && offsets[i] < offsets[i - 1])) {
            throw Error("LabelClass offset " + std::to_string(offsets[i]) + " of label " + std::to_string(i) +
                        " does not fit its " + std::to_string(indices.size()) + " indices");
        }
    }
}

std::vector<std::int64_t> LabelClass::retain_labels(const std::function<bool(std::string_view)>& keep) {
    // Checked first, so that the walk below never indexes out of the lists
    // and a malformed class is left as it was.
    validate();
    // One pass: kept labels move forward with their stretches, removed
    // stretches are collected in label order. Indices before the first
    // offset belong to no label and stay.
    if (labels.empty()) {
        return {};
    }
    std::vector<std::int64_t> removed;
    std::size_t kept_labels = 0;
    // Write position in the flat list; starting at the first offset keeps the indices that precede
    // it.
    auto kept_indices = static_cast<std::size_t>(offsets[0]);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto begin = static_cast<std::size_t>(offsets[i]);
        // Reads the next offset before it can be overwritten, as writes go to slot kept_labels,
        // which is never past i.
        const std::size_t end = i + 1 < offsets.size() ? static_cast<std::size_t>(offsets[i + 1]) : indices.size();
        if (!keep(labels[i])) {
            removed.insert(removed.end(), indices.begin() + static_cast<std::ptrdiff_t>(begin),
                           indices.begin() + static_cast<std::ptrdiff_t>(end));
            continue;
        }
        // Skips moving a string onto itself, which could lose its text.
        if (kept_labels != i) {
            labels[kept_labels] = std::move(labels[i]);
        }
        // With offsets [0, 3, 4] over 5 indices, dropping the middle label moves the last one to
        // slot 1 with offset 3, and its index from place 4 to place 3.
        offsets[kept_labels] = static_cast<std::int64_t>(kept_indices);
        std::copy(indices.begin() + static_cast<std::ptrdiff_t>(begin),
                  indices.begin() + static_cast<std::ptrdiff_t>(end),
                  indices.begin() + static_cast<std::ptrdiff_t>(kept_indices));
        kept_indices += end - begin;
        ++kept_labels;
    }
    labels.resize(kept_labels);
    offsets.resize(kept_labels);
    indices.resize(kept_indices);
    return removed;
}

LabelClass LabelClass::read_json(JsonReader& in) {
    // No field is required, so a missing key leaves its list empty.
    static constexpr JsonField kFields[] = {{"labels"}, {"offsets"}, {"indices"}};
    LabelClass c;
    read_json_record(in, kFields, "struct LabelClass", "struct LabelClass with 3 elements", [&](std::size_t field) {
        switch (field) {
        case 0:
            c.labels.clear();
            read_json_list(in, [&] { c.labels.push_back(in.read_string()); });
            break;
        case 1: c.offsets = read_integers(in); break;
        default:
            // null stands for "no indices"
            if (in.consume_null()) {
                c.indices.clear();
            } else {
                c.indices = read_integers(in);
            }
            break;
        }
    });
    return c;
}

LabelClass LabelClass::from_json(std::string_view text) {
    JsonReader in(text);
    LabelClass c = read_json(in);
    in.finish();
    return c;
}

} // namespace vantu::pelta
