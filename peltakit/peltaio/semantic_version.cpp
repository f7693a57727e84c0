/*
 * Parses semantic version texts, writes them back and orders them by precedence. Parsing cuts the
 * text from the right, build metadata first and then the pre-release, and hands the pieces to
 * helpers that check and convert them. Every rejection goes through one function that throws with
 * the full input text. Comparison relies on what parsing has enforced, above all that numeric
 * pre-release identifiers carry no leading zeros.
 */
#include "peltakit/peltaio/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace peltakit::peltaio {

namespace {

// Accepts ASCII digits only, whatever the locale; an empty part is not a number.
bool IsDigits(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifierChar(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[noreturn]] void Fail(std::string_view text, const std::string& why) {
    throw SemanticVersionError("invalid semantic version \"" + std::string(text) + "\": " + why);
}

// `text` is the whole input and serves only the error message; `part` is the piece converted.
std::uint64_t ParseNumber(std::string_view text, std::string_view part, const char* name) {
    if (!IsDigits(part)) {
        Fail(text, std::string(name) + " version is not a number");
    }
    // A lone "0" passes, while "01" and "00" do not.
    if (part.size() > 1 && part[0] == '0') {
        Fail(text, std::string(name) + " version has a leading zero");
    }
    std::uint64_t value = 0;
    // The digits are already checked, so what can still fail here is the size:
    // 18446744073709551616 is one more than 64 bits hold.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        Fail(text, std::string(name) + " version is out of range");
    }
    return value;
}

// Splits at dots and checks each identifier. `numeric_rules` is set for pre-releases only, so
// "1.0.0-01" is rejected but "1.0.0+01" is accepted.
std::vector<std::string> ParseIdentifiers(std::string_view text, std::string_view part, bool numeric_rules,
                                          const char* name) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (true) {
        // A trailing dot is caught too: for "rc." the second round starts at the end of the text,
        // yields an empty identifier and fails.
        const std::size_t dot = part.find('.', start);
        const std::string_view id =
            part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) {
            Fail(text, std::string("empty ") + name + " identifier");
        }
        if (!std::all_of(id.begin(), id.end(), IsIdentifierChar)) {
            Fail(text,
                 std::string(name) + " identifier \"" + std::string(id) + "\" has characters other than [0-9A-Za-z-]");
        }
        if (numeric_rules && IsDigits(id) && id.size() > 1 && id[0] == '0') {
            Fail(text, std::string("numeric ") + name + " identifier \"" + std::string(id) + "\" has a leading zero");
        }
        ids.emplace_back(id);
        if (dot == std::string_view::npos) {
            return ids;
        }
        start = dot + 1;
    }
}

// Compares numeric identifiers as text, without converting them, so their length is not limited by
// an integer type.
int CompareIdentifiers(const std::string& a, const std::string& b) noexcept {
    const bool a_num = IsDigits(a);
    const bool b_num = IsDigits(b);
    if (a_num && b_num) {
        // No leading zeros, so a longer number is a larger one.
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
        // At equal length, character order is numeric order.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) {
        // A numeric identifier ranks below an alphanumeric one, so "1.0.0-9" comes before
        // "1.0.0-a".
        return a_num ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

} // namespace

SemanticVersion SemanticVersion::Parse(std::string_view text) {
    if (text.empty()) {
        Fail(text, "empty text");
    }
    std::string_view rest = text;
    std::string_view build;
    // The build part must go first because it may contain "-": in "1.0.0+a-b" a search for the
    // dash would otherwise find a pre-release that is not there.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (build.empty()) {
            Fail(text, "empty build metadata");
        }
    }
    std::string_view pre;
    bool has_pre = false;
    // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
        if (pre.empty()) {
            Fail(text, "empty pre-release");
        }
    }
    const std::size_t dot1 = rest.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
    if (dot1 == std::string_view::npos || dot2 == std::string_view::npos ||
        rest.find('.', dot2 + 1) != std::string_view::npos) {
        Fail(text, "expected MAJOR.MINOR.PATCH");
    }
    SemanticVersion v;
    v.my_major = ParseNumber(text, rest.substr(0, dot1), "major");
    v.my_minor = ParseNumber(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
    v.my_patch = ParseNumber(text, rest.substr(dot2 + 1), "patch");
    if (has_pre) {
        v.my_pre = ParseIdentifiers(text, pre, true, "pre-release");
    }
    // An empty `build` can only mean that there was no "+", since "+" with nothing after it has
    // already failed.
    if (!build.empty()) {
        v.my_build = ParseIdentifiers(text, build, false, "build");
    }
    return v;
}

std::optional<SemanticVersion> SemanticVersion::TryParse(std::string_view text) noexcept {
    try {
        return Parse(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::string SemanticVersion::String() const {
    std::string s = std::to_string(my_major) + "." + std::to_string(my_minor) + "." + std::to_string(my_patch);
    for (std::size_t i = 0; i < my_pre.size(); ++i) {
        s += (i == 0 ? "-" : ".") + my_pre[i];
    }
    for (std::size_t i = 0; i < my_build.size(); ++i) {
        s += (i == 0 ? "+" : ".") + my_build[i];
    }
    return s;
}

int SemanticVersion::Compare(const SemanticVersion& other) const noexcept {
    if (my_major != other.my_major) {
        return my_major < other.my_major ? -1 : 1;
    }
    if (my_minor != other.my_minor) {
        return my_minor < other.my_minor ? -1 : 1;
    }
    if (my_patch != other.my_patch) {
        return my_patch < other.my_patch ? -1 : 1;
    }
    // A release ranks above any of its pre-releases.
    if (my_pre.empty() || other.my_pre.empty()) {
        if (my_pre.empty() == other.my_pre.empty()) {
            return 0;
        }
        return my_pre.empty() ? 1 : -1;
    }
    const std::size_t n = std::min(my_pre.size(), other.my_pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const int c = CompareIdentifiers(my_pre[i], other.my_pre[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the longer list ranks higher: "1.0.0-rc" is below
    // "1.0.0-rc.1".
    if (my_pre.size() == other.my_pre.size()) {
        return 0;
    }
    return my_pre.size() < other.my_pre.size() ? -1 : 1;
}

} // namespace peltakit::peltaio
