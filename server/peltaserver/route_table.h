#pragma once

#include "server/api/route_groups.h"

#include <vector>

namespace server::peltaserver {

/// The handler routes below "/nimbal", in registration order (after the pages).
/// This table and the next are the one place that names every handler, so
/// server_peltaserver is the one library that links every handler package.
const std::vector<api::RouteEntry>& NimbalRouteTable();

/// The handler routes below "/trevik", in registration order (after the pages).
const std::vector<api::RouteEntry>& TrevikRouteTable();

} // namespace server::peltaserver
