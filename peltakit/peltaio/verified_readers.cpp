/*
 * Keeps verdicts in a two-level map, path first and file version second, and counts digests in a
 * separate atomic that needs no lock. checkVerified and setVerified build the same Version key
 * from a FileIdentity, so the field order must match in both.
 */
#include "peltakit/peltaio/verified_readers.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

namespace peltakit::peltaio {

namespace {

/// (size, seconds, nanoseconds) of one version of a file.
using Version = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

struct VerdictCache {
    std::shared_mutex verifiedReadersLock;
    std::map<std::string, std::map<Version, bool>, std::less<>> verifiedReaders;
};

// The static is built on first use, and the language makes that initialisation thread-safe.
VerdictCache& Cache() {
    static VerdictCache cache;
    return cache;
}

std::atomic<std::uint64_t> g_verifications{0};

} // namespace

bool checkVerified(const FileIdentity& file) {
    VerdictCache& cache = Cache();
    std::shared_lock<std::shared_mutex> lock(cache.verifiedReadersLock);
    const auto path = cache.verifiedReaders.find(file.Path);
    if (path == cache.verifiedReaders.end()) {
        return false;
    }
    const auto verdict = path->second.find(Version{file.Size, file.ModifiedSeconds, file.ModifiedNanoseconds});
    // A stored false and a missing verdict give the same answer.
    return verdict != path->second.end() && verdict->second;
}

void setVerified(const FileIdentity& file, bool verified) {
    VerdictCache& cache = Cache();
    std::unique_lock<std::shared_mutex> lock(cache.verifiedReadersLock);
    // Creates the path and version entries when missing; verdicts for other versions of the path
    // stay.
    cache.verifiedReaders[file.Path][Version{file.Size, file.ModifiedSeconds, file.ModifiedNanoseconds}] = verified;
}

std::uint64_t SectionVerificationCount() noexcept { return g_verifications.load(); }

void detail::CountSectionVerification() noexcept { g_verifications.fetch_add(1); }

} // namespace peltakit::peltaio
