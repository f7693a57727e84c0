#pragma once

#include <mutex>

namespace server::api::utils {

/// The one process-wide lock over the genome caches (gene queries,
/// transcript queries, peak indices). Every cache accessor holds it for its
/// map lookup or insertion only; reading a dataset and building an index run
/// outside it.
inline std::mutex& GenomeCacheLock() {
    static std::mutex lock;
    return lock;
}

} // namespace server::api::utils
