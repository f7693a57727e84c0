/*
 * Compiles the members of both set instances here, so files that see the header's extern template
 * declarations can link to them, and builds sets from lists and spans.
 */
#include "peltakit/util/set/set.h"

namespace peltakit::util::set {

template class Set<std::int64_t>;
template class Set<std::string>;

Int64Set Int64s(std::initializer_list<std::int64_t> values) { return Int64Set(values); }
Int64Set Int64s(std::span<const std::int64_t> values) { return Int64Set(values); }

StringSet Strings(std::initializer_list<std::string> values) { return StringSet(values); }
StringSet Strings(std::span<const std::string> values) { return StringSet(values); }

// IntSet has no constructor from values, so an empty one is filled.
IntSet Ints(std::initializer_list<std::int64_t> values) {
    IntSet result;
    result.Add(values);
    return result;
}

IntSet Ints(std::span<const std::int64_t> values) {
    IntSet result;
    result.Add(values);
    return result;
}

} // namespace peltakit::util::set
