#include "server/vantuproto/vantu_registry.h"

#include <cstdlib>

namespace server::vantuproto {

VantuRegistry::VantuRegistry(VantuClientOptions defaults) : my_defaults(std::move(defaults)) {}

VantuClient& VantuRegistry::Get(std::int64_t callerId) {
    std::lock_guard<std::mutex> guard(my_lock);
    auto found = my_clients.find(callerId);
    if (found == my_clients.end()) {
        VantuClientOptions options = my_defaults;
        const char* directory = std::getenv("VANTU_PATH");
        options.serverExecDirectory = directory != nullptr ? directory : "";
        found = my_clients.emplace(callerId, std::make_unique<VantuClient>(std::move(options))).first;
    }
    return *found->second;
}

VantuClient& GetDefaultVantuClient(std::int64_t callerId) {
    // Deliberately leaked: destroying it at exit would stop heartbeats and
    // kill processes under requests that may still be running.
    static VantuRegistry* const registry = new VantuRegistry();
    return registry->Get(callerId);
}

} // namespace server::vantuproto
