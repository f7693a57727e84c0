/*
 * Serialises saves to one file through a registry that maps each resolved path to a counted mutex.
 * A constructor finds or creates the slot and counts itself in under the registry mutex, then
 * waits for the slot's own mutex with the registry free again. The destructor goes the other way
 * and erases the slot when its count reaches zero.
 */
#include "server/api/nimbal/utils/save_lock.h"

#include <absl/base/thread_annotations.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace server::api::nimbal::utils {

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // stat() follows symbolic links, and hard links match too. If either file is missing the
    // answer is false, even for two equal paths.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return false;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string ResolvedPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved.string();
}

struct SaveLock::Slot {
    std::mutex mutex;
    std::size_t users = 0; ///< saves holding or waiting for `mutex`
};

namespace {

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

// The slots by resolved path, under RegistryMutex().
std::map<std::string, std::unique_ptr<SaveLock::Slot>>& Registry() ABSL_EXCLUSIVE_LOCKS_REQUIRED(RegistryMutex()) {
    static std::map<std::string, std::unique_ptr<SaveLock::Slot>> slots;
    return slots;
}

} // namespace

SaveLock::SaveLock(const std::string& path) {
    std::error_code ec;
    // Unlike canonical(), this accepts a missing tail, so a file not yet saved still gets a
    // resolved key.
    my_key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || my_key.empty()) {
        my_key = path;
    }
    {
        std::lock_guard<std::mutex> guard(RegistryMutex());
        auto& slot = Registry()[my_key];
        if (!slot) {
            slot = std::make_unique<Slot>();
        }
        // Counted before waiting, so the current holder's destructor can't erase the slot this
        // save is about to lock.
        ++slot->users;
        my_slot = slot.get();
    }
    // Taken outside the registry mutex, so a long save blocks only saves of the same file. The
    // mutex isn't recursive: a thread must not lock a file it already holds.
    my_slot->mutex.lock();
}

SaveLock::~SaveLock() {
    // Unlocked while this save is still counted; erasing first would destroy a locked mutex.
    my_slot->mutex.unlock();
    std::lock_guard<std::mutex> guard(RegistryMutex());
    if (--my_slot->users == 0) {
        Registry().erase(my_key);
    }
}

std::size_t SaveLock::RegistrySize() {
    std::lock_guard<std::mutex> guard(RegistryMutex());
    return Registry().size();
}

} // namespace server::api::nimbal::utils
