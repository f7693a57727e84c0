/*
 * Looks a path variable up by string_view; the map's transparent comparator spares building a
 * std::string key.
 */
#include "server/api/common/request.h"

namespace server::api::common {

std::string Request::Var(std::string_view name) const {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

} // namespace server::api::common
