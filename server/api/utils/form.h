#pragma once

#include "server/api/common/request.h"
#include "server/api/errors/api_error.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::api::utils {

/// Form values that cannot be parsed: a bad percent escape, a ";" separator,
/// or a form body over the size limit.
class FormParseError : public errors::ApiError {
public:
    using errors::ApiError::ApiError;
};

/// Form values in order: key and value pairs, keys as sent (decoded).
class Form {
public:
    using Pair = std::pair<std::string, std::string>;

    void Add(std::string key, std::string value) { my_pairs.emplace_back(std::move(key), std::move(value)); }
    const std::vector<Pair>& Pairs() const noexcept { return my_pairs; }
    /// Every value of exactly `key`, in order.
    std::vector<std::string> Values(std::string_view key) const;
    /// The first value of exactly `key`, or "".
    std::string Get(std::string_view key) const;

private:
    std::vector<Pair> my_pairs;
};

/// Largest form-encoded request body that is parsed: 10 MiB.
inline constexpr std::size_t kMaxFormBodyBytes = std::size_t{10} << 20;

/// Decodes "%XX" escapes, and "+" as a blank.
/// @throws FormParseError on a malformed escape.
std::string QueryUnescape(std::string_view text);

/// Parses "a=1&b=2" form text.
/// @throws FormParseError on a malformed escape or a ";" separator.
Form ParseQuery(std::string_view text);

/// The request's form: for a POST, PUT or PATCH whose content type is
/// "application/x-www-form-urlencoded" the body's values first, then the
/// values of the URL query.
/// @throws FormParseError as ParseQuery, and for such a body over
/// kMaxFormBodyBytes.
Form ParseForm(const common::Request& request);

} // namespace server::api::utils
