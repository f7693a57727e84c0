#pragma once

#include <stdexcept>
#include <string>

namespace tessik {

/// A broken invariant of an analysis: input that the algorithm cannot work
/// on (an empty sample list, a percentage out of range, a median total of
/// zero, a cell index out of range, ...). It ends the running query; the
/// service handler turns it into the query's error answer. The message is
/// the text the caller shows.
class QueryError : public std::runtime_error {
public:
    explicit QueryError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tessik
