/*
 * Pins the limit of memory_problem from both sides and the rounding of the figures in its text.
 */
#include "tessik/core/memory_budget.h"

#include <gtest/gtest.h>

namespace tessik {
namespace {

TEST(MemoryBudget, RefusesOnlyWhatExceedsTheMemory) {
    constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
    EXPECT_EQ(memory_problem("x", 0.0, kGiB), std::nullopt);
    EXPECT_EQ(memory_problem("x", static_cast<double>(kGiB), kGiB), std::nullopt); // exactly all of it
    // 24 * 46340 * 46340 is 51537494400 bytes; divided by 2^30 that is 47.998, printed as 48.0.
    EXPECT_EQ(memory_problem("exact t-SNE of 46340 points", 24.0 * 46340.0 * 46340.0, 24 * kGiB),
              "exact t-SNE of 46340 points needs about 48.0 GiB of memory, more than the 24.0 GiB of this machine");
    // Estimates beyond every integer type.
    EXPECT_NE(memory_problem("x", 1e30, UINT64_MAX - 1), std::nullopt);
    EXPECT_GT(machine_memory_bytes(), 0u);
}

} // namespace
} // namespace tessik
