#pragma once

// Choice of the processor build of the product kernels. The features are
// detected once per process and cached; the kernels read the cache on every
// call and prefer AVX with FMA, then AVX, then the baseline build. All builds
// give bit-identical results (separately rounded multiply and add, no fused
// multiply-add anywhere), so the choice only changes speed.

#include <optional>
#include <string_view>

namespace kompa {

/// The processor builds of the product kernels.
enum class KernelBuild { Baseline, Avx, AvxFma };

/// Name of a build ("baseline", "avx", "avx_fma").
std::string_view kernel_build_name(KernelBuild build) noexcept;

/// The best build the processor supports (detected on first use, then cached).
KernelBuild detected_kernel_build() noexcept;

/// Whether the processor can run `build`.
bool kernel_build_supported(KernelBuild build) noexcept;

/// The build the kernels run now: the forced one if any, else the detected one.
KernelBuild active_kernel_build() noexcept;

/// Forces every later kernel call, process-wide, to run `build`; nothing
/// (std::nullopt) returns to the automatic choice. Meant for tests and
/// benchmarks that compare builds.
/// @throws InvalidInput when the processor cannot run `build`.
void force_kernel_build(std::optional<KernelBuild> build);

/// Forces a build for the lifetime of the object and restores the previous
/// choice afterwards.
class ScopedKernelBuild {
public:
    explicit ScopedKernelBuild(KernelBuild build);
    ~ScopedKernelBuild();
    ScopedKernelBuild(const ScopedKernelBuild&) = delete;
    ScopedKernelBuild& operator=(const ScopedKernelBuild&) = delete;

private:
    std::optional<KernelBuild> my_previous;
};

namespace detail {
/// The forced build, if any (read by the kernels' dispatch).
std::optional<KernelBuild> forced_kernel_build() noexcept;
} // namespace detail

} // namespace kompa
