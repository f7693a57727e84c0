/*
 * Checks that different spellings of a path contend for one lock, and that the registry is empty
 * again once the locks are gone.
 */
#include "server/api/nimbal/utils/save_lock.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace server::api::nimbal::utils {
namespace {

TEST(SaveLockTest, SpellingsShareOneLockAndReleasedLocksLeaveNoEntry) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "x.trevik").string();
    std::ofstream(file) << "x";
    ASSERT_EQ(SaveLock::RegistrySize(), 0u);
    // Neither path exists, and the second lacks even its folder.
    for (const std::string& missing : {(dir.path() / "gone").string(), std::string("/no/such/dir/x")}) {
        const SaveLock lock(missing);
        EXPECT_EQ(SaveLock::RegistrySize(), 1u);
    }
    EXPECT_EQ(SaveLock::RegistrySize(), 0u);

    std::atomic<bool> second_holds{false};
    std::thread other;
    {
        const SaveLock first(file);
        other = std::thread([&] {
            const SaveLock second((dir.path() / "." / "x.trevik").string());
            second_holds = true;
        });
        // Holds whether or not the other thread has registered yet, since both spellings resolve
        // to one key.
        EXPECT_EQ(SaveLock::RegistrySize(), 1u);
        EXPECT_FALSE(second_holds);
    }
    // Joined only after `first` is released; joining inside the block would deadlock.
    other.join();
    EXPECT_TRUE(second_holds);
    EXPECT_EQ(SaveLock::RegistrySize(), 0u);
}

} // namespace
} // namespace server::api::nimbal::utils
