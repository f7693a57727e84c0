/*
 * Picks the kernel build from two process-wide atomics: a cached detection result and an optional
 * forced choice that takes precedence. Both hold the enum value plus one, leaving 0 for "not set".
 */
#include "kompa/cpu_features.h"

#include "kompa/errors.h"

#include <atomic>
#include <string>

namespace kompa {

namespace {

// 0 = not detected yet, else 1 + KernelBuild. Threads that fill it at the same
// time store the same value.
std::atomic<int> detected_cache{0};
// 0 = automatic, else 1 + KernelBuild.
std::atomic<int> forced{0};

KernelBuild detect() noexcept {
    // Fills the data __builtin_cpu_supports reads, needed if this runs before static constructors.
    __builtin_cpu_init();
    const bool avx = __builtin_cpu_supports("avx");
    const bool fma = __builtin_cpu_supports("fma");
    if (avx && fma) {
        return KernelBuild::AvxFma;
    }
    return avx ? KernelBuild::Avx : KernelBuild::Baseline;
}

} // namespace

std::string_view kernel_build_name(KernelBuild build) noexcept {
    switch (build) {
    case KernelBuild::Baseline: return "baseline";
    case KernelBuild::Avx: return "avx";
    case KernelBuild::AvxFma: return "avx_fma";
    }
    return "unknown";
}

// Relaxed order is enough because the integer is the whole message; no other data depends on it.
KernelBuild detected_kernel_build() noexcept {
    int cached = detected_cache.load(std::memory_order_relaxed);
    if (cached == 0) {
        cached = 1 + static_cast<int>(detect());
        detected_cache.store(cached, std::memory_order_relaxed);
    }
    return static_cast<KernelBuild>(cached - 1);
}

// Relies on the enumerators being ordered so that each build needs at least the features of those
// before it.
bool kernel_build_supported(KernelBuild build) noexcept {
    return static_cast<int>(build) <= static_cast<int>(detected_kernel_build());
}

KernelBuild active_kernel_build() noexcept {
    const int f = forced.load(std::memory_order_relaxed);
    return f != 0 ? static_cast<KernelBuild>(f - 1) : detected_kernel_build();
}

void force_kernel_build(std::optional<KernelBuild> build) {
    // Checked before the store, so a throw leaves the current choice unchanged.
    if (build && !kernel_build_supported(*build)) {
        throw InvalidInput("the processor cannot run the " + std::string(kernel_build_name(*build)) + " kernel build");
    }
    forced.store(build ? 1 + static_cast<int>(*build) : 0, std::memory_order_relaxed);
}

// The old choice is read before forcing the new one; nested objects must end in reverse order.
ScopedKernelBuild::ScopedKernelBuild(KernelBuild build) : my_previous(detail::forced_kernel_build()) {
    force_kernel_build(build);
}

ScopedKernelBuild::~ScopedKernelBuild() {
    // Stores directly because force_kernel_build may throw, which would terminate the program
    // here.
    forced.store(my_previous ? 1 + static_cast<int>(*my_previous) : 0, std::memory_order_relaxed);
}

namespace detail {
std::optional<KernelBuild> forced_kernel_build() noexcept {
    const int f = forced.load(std::memory_order_relaxed);
    if (f == 0) {
        return std::nullopt;
    }
    return static_cast<KernelBuild>(f - 1);
}
} // namespace detail

} // namespace kompa
