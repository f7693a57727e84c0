#pragma once

#include "server/vantuproto/vantu_client.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace server::vantuproto {

/// The analysis clients by caller id: the user-interface window id for
/// re-clustering and differential expression, -1 for the greeting route, 0
/// for image registration. A client is created on the first request for its
/// id and lives as long as the registry; entries are never removed.
class VantuRegistry {
public:
    /// `defaults` are the settings of every client created; their program
    /// directory is replaced by the value of `VANTU_PATH` read when the
    /// client is created (empty when unset: the executable's directory).
    explicit VantuRegistry(VantuClientOptions defaults = {});
    VantuRegistry(const VantuRegistry&) = delete;
    VantuRegistry& operator=(const VantuRegistry&) = delete;

    /// The client registered under `callerId`, created (with its heartbeat
    /// task, but no process yet) on first use. The reference stays valid for
    /// the registry's life.
    VantuClient& Get(std::int64_t callerId);

private:
    const VantuClientOptions my_defaults;
    // Held only to look up or add a client, never together with a client's
    // own mutex.
    std::mutex my_lock;
    std::map<std::int64_t, std::unique_ptr<VantuClient>> my_clients;
};

/// The client of `callerId` in the data server's process-wide registry
/// (`vantuMap`). The registry is never destroyed: its heartbeat tasks run
/// until the process ends, and the analysis servers then end through their
/// idle limit.
VantuClient& GetDefaultVantuClient(std::int64_t callerId);

} // namespace server::vantuproto
