#pragma once

#include "peltakit/util/sys/equal_fold.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::api::common {

/// HTTP header fields in arrival order; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    /// The first value of `name`, or "" when there is none.
    std::string Get(std::string_view name) const;
    /// Whether `name` is present.
    bool Has(std::string_view name) const;
    /// Every value of `name` in order.
    std::vector<std::string> Values(std::string_view name) const;
    /// Replaces every value of `name` by `value`.
    void Set(std::string_view name, std::string value);
    /// Adds one more value of `name`.
    void Add(std::string_view name, std::string value);
    /// Removes every value of `name`.
    void Del(std::string_view name);
    void Clear() noexcept { my_fields.clear(); }

    const std::vector<Field>& Fields() const noexcept { return my_fields; }

private:
    std::vector<Field> my_fields;
};

/// ASCII comparison without regard to case.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
    return peltakit::util::sys::EqualFoldAscii(a, b);
}

} // namespace server::api::common
