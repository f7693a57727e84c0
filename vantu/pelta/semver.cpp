/*
 * Turns version text into a SemVer and ranks two of them by precedence. Parsing peels the text
 * from the right, build metadata first, then the pre-release, and what remains must be three
 * dotted numbers. Each helper gets the whole text along with its own part, so that an error can
 * quote the full input. Comparison relies on the identifier rules that parsing enforces.
 */
#include "vantu/pelta/semver.h"

#include "vantu/pelta/error.h"

#include <algorithm>
#include <limits>

namespace vantu::pelta {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The empty check matters because all_of returns true for an empty range.
bool is_numeric(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

[[noreturn]] void invalid(std::string_view text, const std::string& reason) {
    throw Error("Invalid semantic version \"" + std::string(text) + "\": " + reason);
}

std::uint64_t parse_number(std::string_view text, std::string_view part, const char* what) {
    if (part.empty() || !is_numeric(part)) {
        invalid(text, std::string("expected a number for the ") + what + " version");
    }
    if (part.size() > 1 && part[0] == '0') {
        invalid(text, std::string("leading zero in the ") + what + " version");
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the limit to
        // 1844674407370955160 and throws.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            invalid(text, std::string("the ") + what + " version does not fit 64 bits");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string> split_identifiers(std::string_view text, std::string_view part, const char* what,
                                           bool numeric_rules) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = part.find('.', start);
        const std::string_view id = part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
        // Catches an empty part as well as leading, trailing and doubled dots, so "1.0.0-" and
        // "1.0.0-a..b" both throw.
        if (id.empty()) {
            invalid(text, std::string("empty identifier in the ") + what);
        }
        if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
            invalid(text, std::string("invalid character in the ") + what);
        }
        // Refuses "01" but accepts "0" and "01a", which is not all digits. Build metadata is split
        // with numeric_rules off, so "+001" passes.
        if (numeric_rules && is_numeric(id) && id.size() > 1 && id[0] == '0') {
            invalid(text, std::string("leading zero in a numeric identifier of the ") + what);
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) {
            return out;
        }
        start = dot + 1;
    }
}

// Digit strings are never converted to integers, so numeric identifiers of any length compare
// without overflow.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = is_numeric(a);
    const bool nb = is_numeric(b);
    if (na && nb) {
        // Without leading zeros a longer number is a larger one.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        // At equal length, character order of digits is numeric order.
        return a.compare(b) <=> 0;
    }
    if (na != nb) {
        return na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

} // namespace

SemVer SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // The plus must be cut off before looking for a dash, since build metadata may itself contain
    // dashes: "1.0.0+a-b" has no pre-release.
    const std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        // Called only for its checks; the list is dropped and the metadata is kept as one string.
        split_identifiers(text, build, "build metadata", false);
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash starts the pre-release; later ones belong to its identifiers, as in
    // "1.0.0-x-y".
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = split_identifiers(text, rest.substr(dash + 1), "pre-release", true);
        rest = rest.substr(0, dash);
    }
    const std::size_t dot1 = rest.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot1 == std::string_view::npos || dot2 == std::string_view::npos) {
        invalid(text, "expected major.minor.patch");
    }
    v.major = parse_number(text, rest.substr(0, dot1), "major");
    v.minor = parse_number(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
    v.patch = parse_number(text, rest.substr(dot2 + 1), "patch");
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) {
        return c;
    }
    if (auto c = minor <=> other.minor; c != 0) {
        return c;
    }
    if (auto c = patch <=> other.patch; c != 0) {
        return c;
    }
    if (pre_release.empty() || other.pre_release.empty()) {
        // A release ranks above any of its pre-releases.
        return other.pre_release.size() == 0 && pre_release.size() == 0 ? std::strong_ordering::equal
               : pre_release.empty()                                    ? std::strong_ordering::greater
                                                                        : std::strong_ordering::less;
    }
    const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so length decides: "alpha" ranks below "alpha.1".
    return pre_release.size() <=> other.pre_release.size();
}

} // namespace vantu::pelta
