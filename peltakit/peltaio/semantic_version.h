#pragma once

#include "peltakit/error/peltakit_error.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::peltaio {

/// A text that is not a semantic version 2.0.0.
class SemanticVersionError : public peltakit::PeltakitError {
public:
    explicit SemanticVersionError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A semantic version 2.0.0: MAJOR.MINOR.PATCH with optional dot-separated
/// pre-release identifiers after "-" and build identifiers after "+".
/// Comparison is by precedence: major, minor and patch numerically, a
/// pre-release below its release, pre-release identifiers pairwise (numeric
/// ones numerically and below alphanumeric ones, which compare in ASCII
/// order, a longer list above its prefix), build metadata ignored. So
/// 1.0.0+a == 1.0.0+b, although String() tells them apart.
class SemanticVersion {
public:
    /// 0.0.0
    SemanticVersion() = default;
    SemanticVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
        : my_major(major), my_minor(minor), my_patch(patch) {}

    /// Parses a strict semantic version text (no "v" prefix, no leading
    /// zeros in numeric parts, no empty identifiers).
    /// @throws SemanticVersionError naming the text and the fault.
    static SemanticVersion Parse(std::string_view text);
    /// Parse, with std::nullopt in place of the failure.
    static std::optional<SemanticVersion> TryParse(std::string_view text) noexcept;

    std::uint64_t Major() const noexcept { return my_major; }
    std::uint64_t Minor() const noexcept { return my_minor; }
    std::uint64_t Patch() const noexcept { return my_patch; }
    const std::vector<std::string>& PreRelease() const noexcept { return my_pre; }
    const std::vector<std::string>& Build() const noexcept { return my_build; }

    /// The canonical text, e.g. "6.3.0" or "1.0.0-rc.1+build.5".
    std::string String() const;

    /// Negative, zero or positive as this version has lower, equal or higher
    /// precedence than `other`.
    int Compare(const SemanticVersion& other) const noexcept;

    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) noexcept { return a.Compare(b) == 0; }
    friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) noexcept {
        return a.Compare(b) <=> 0;
    }

private:
    std::uint64_t my_major = 0;
    std::uint64_t my_minor = 0;
    std::uint64_t my_patch = 0;
    std::vector<std::string> my_pre;
    std::vector<std::string> my_build;
};

} // namespace peltakit::peltaio
