/*
 * Counts a block value's elements by visiting whichever variant alternative it holds.
 */
#include "peltakit/peltaio/block_value.h"

namespace peltakit::peltaio {

std::size_t BlockValueSize(const BlockValue& value) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            // The JSON structs have no size() themselves, so the branch is picked at compile time.
            if constexpr (std::is_same_v<T, JsonObject> || std::is_same_v<T, JsonRecord>) {
                return v.Value.size();
            } else {
                return v.size();
            }
        },
        value);
}

} // namespace peltakit::peltaio
