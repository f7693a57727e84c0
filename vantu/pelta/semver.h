#pragma once

// Semantic versions (major.minor.patch[-pre-release][+build]) as the format
// versions of dataset records are written, with precedence comparison.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::pelta {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    /// Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre_release;
    /// Build metadata; ignored by comparisons.
    std::string build;

    /// Parses a version. Numbers have no leading zeros and fit 64 bits;
    /// identifiers are non-empty runs of [0-9A-Za-z-].
    /// @throws Error "Invalid semantic version \"...\": <reason>".
    static SemVer parse(std::string_view text);

    /// Precedence order: numbers compared numerically, a pre-release before
    /// its release, pre-release identifiers compared field by field (numeric
    /// ones numerically and below alphanumeric ones, a shorter list first
    /// when all shared fields are equal). Build metadata plays no part.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

} // namespace vantu::pelta
