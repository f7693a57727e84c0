#pragma once

#include "server/vantuproto/vantu_client.h"

#include <absl/base/thread_annotations.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace server::vantuproto {

/// Most user-interface windows whose analysis clients the data server keeps
/// unless `PELTA_MAX_ANALYSIS_WINDOWS` says otherwise: each keeps an
/// analysis-server process alive.
inline constexpr std::size_t kDefaultMaxAnalysisWindows = 4;

/// The analysis clients by caller id: the user-interface window id for
/// re-clustering and differential expression, -1 for the greeting route, 0
/// for image registration. A client is created on the first request for its
/// id. The greeting and registration clients live as long as the registry;
/// the windows' clients share a bounded number of places, and a new window
/// beyond them evicts the least recently used window whose client no request
/// holds: the registry lets go of that client, whose heartbeat then stops and
/// whose process is killed. While every other window's client is in use the
/// registry holds one more, until it can evict again.
class VantuRegistry {
public:
    /// `defaults` are the settings of every client created; their program
    /// directory is replaced by the value of `VANTU_PATH` read when the
    /// client is created (empty when unset: the executable's directory).
    /// `max_windows` (at least 1) bounds the windows' clients.
    explicit VantuRegistry(VantuClientOptions defaults = {}, std::size_t max_windows = kDefaultMaxAnalysisWindows);
    VantuRegistry(const VantuRegistry&) = delete;
    VantuRegistry& operator=(const VantuRegistry&) = delete;

    /// The client registered under `callerId`, created (with its heartbeat
    /// task, but no process yet) on first use, and now the most recently used.
    /// Hold the pointer for as long as the client is used.
    std::shared_ptr<VantuClient> Get(std::int64_t callerId);

private:
    struct Entry {
        std::shared_ptr<VantuClient> client;
        /// The id's place in my_recent (windows only).
        std::list<std::int64_t>::iterator recent;
    };

    /// Takes the least recently used idle windows (never `keep`) out of the
    /// registry while there are more windows than the bound; under my_lock.
    std::vector<std::shared_ptr<VantuClient>> EvictWindows(std::int64_t keep) ABSL_EXCLUSIVE_LOCKS_REQUIRED(my_lock);

    const VantuClientOptions my_defaults;
    const std::size_t my_max_windows;
    // Held only to look up, add or evict a client, never together with a
    // client's own mutex; evicted clients are destroyed after it is released.
    std::mutex my_lock;
    std::map<std::int64_t, Entry> my_clients ABSL_GUARDED_BY(my_lock);
    /// Window ids, most recently used first.
    std::list<std::int64_t> my_recent ABSL_GUARDED_BY(my_lock);
};

/// The client of `callerId` in the data server's process-wide registry
/// (`vantuMap`), bounded by `PELTA_MAX_ANALYSIS_WINDOWS` (read when the
/// registry is first used). The registry is never destroyed: the heartbeat
/// tasks of its remaining clients run until the process ends, and the
/// analysis servers then end through their idle limit.
/// @throws std::invalid_argument when the setting is not a positive whole number.
std::shared_ptr<VantuClient> GetDefaultVantuClient(std::int64_t callerId);

} // namespace server::vantuproto
