#include "server/vantuproto/vantu_registry.h"

#include "peltakit/util/sys/positive_setting.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace server::vantuproto {
namespace {

/// The greeting and registration clients, kept for the registry's life.
bool IsWindow(std::int64_t callerId) { return callerId != -1 && callerId != 0; }

} // namespace

VantuRegistry::VantuRegistry(VantuClientOptions defaults, std::size_t max_windows)
    : my_defaults(std::move(defaults)), my_max_windows(std::max<std::size_t>(max_windows, 1)) {}

std::shared_ptr<VantuClient> VantuRegistry::Get(std::int64_t callerId) {
    std::vector<std::shared_ptr<VantuClient>> evicted;
    std::shared_ptr<VantuClient> client;
    {
        std::lock_guard<std::mutex> guard(my_lock);
        auto found = my_clients.find(callerId);
        if (found == my_clients.end()) {
            VantuClientOptions options = my_defaults;
            const char* directory = std::getenv("VANTU_PATH");
            options.serverExecDirectory = directory != nullptr ? directory : "";
            found = my_clients.emplace(callerId, Entry{std::make_shared<VantuClient>(std::move(options)), {}}).first;
            if (IsWindow(callerId)) {
                my_recent.push_front(callerId);
                found->second.recent = my_recent.begin();
            }
        } else if (IsWindow(callerId)) {
            my_recent.splice(my_recent.begin(), my_recent, found->second.recent);
        }
        client = found->second.client;
        evicted = EvictWindows(callerId);
    }
    // Destroying an evicted client stops its heartbeat and kills its
    // process, which may wait for a ping: not under the registry's lock.
    evicted.clear();
    return client;
}

std::vector<std::shared_ptr<VantuClient>> VantuRegistry::EvictWindows(std::int64_t keep) {
    std::vector<std::shared_ptr<VantuClient>> evicted;
    auto at = my_recent.end();
    while (my_recent.size() > my_max_windows && at != my_recent.begin()) {
        --at;
        const std::int64_t id = *at;
        const auto entry = my_clients.find(id);
        // A client that a request holds stays until it is idle.
        if (id == keep || entry->second.client.use_count() > 1) {
            continue;
        }
        evicted.push_back(std::move(entry->second.client));
        my_clients.erase(entry);
        at = my_recent.erase(at);
    }
    return evicted;
}

std::shared_ptr<VantuClient> GetDefaultVantuClient(std::int64_t callerId) {
    // Deliberately leaked: destroying it at exit would stop heartbeats and
    // kill processes under requests that may still be running.
    static VantuRegistry* const registry = new VantuRegistry(
        {}, peltakit::util::sys::PositiveSetting("PELTA_MAX_ANALYSIS_WINDOWS", kDefaultMaxAnalysisWindows));
    return registry->Get(callerId);
}

} // namespace server::vantuproto
