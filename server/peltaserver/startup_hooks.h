#pragma once

#include "server/api/bugreport/dataset_info.h"
#include "server/api/router.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server::peltaserver {

/// The parts of start-up that other packages provide: the process-wide stores
/// the handlers share and the readers that describe datasets in bug reports.
struct StartupHooks {
    /// Creates the store of SQLite working copies of repertoire databases in
    /// `folder` and returns the operation that deletes every working copy,
    /// which shutdown calls once the HTTP server has stopped. Empty while no
    /// such store exists.
    std::function<std::function<void()>(const std::string& folder)> create_working_copy_store;

    /// Further process-wide stores (fragments locations, feature-search
    /// indices), created in this order after the signal task has started and
    /// before the first request is served.
    std::vector<std::function<void()>> create_stores;

    /// Describe the open dataset in bug reports.
    api::bugreport::DatasetInfoReaders dataset_info_readers;

    /// Routes a test program adds to the router (none in peltaserver).
    std::function<void(api::Router&)> extra_routes;

    /// Longest wait at shutdown for requests in progress.
    std::chrono::seconds shutdown_deadline{10};
};

/// The hooks of this program, filled by the packages that provide them.
StartupHooks DefaultStartupHooks();

/// The bug report's description of a Nimbal file: name, description and
/// type of the first run of section 0 and the version in the first section
/// header ("0.0.0" when the file has none); nullopt when the file cannot be
/// opened or read or lists no run. Never throws.
std::optional<api::bugreport::FirstRunInfo> ReadNimbalDatasetInfo(const std::string& path);

} // namespace server::peltaserver
