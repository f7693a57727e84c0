// Reads arbitrary text as boolean barcode filters (one filter, a filter
// list, and both through parsed documents as the state document reads
// them), and writes back what was read: the written form must read back
// and write out the same again. Decoding failures must be exceptions;
// anything else (a crash, a sanitizer report, a leak, a huge allocation, a
// written form that does not read back) is a finding.

#include "fuzz/fuzz_support.h"
#include "peltakit/nimbal/filters/bool_filter.h"
#include "peltakit/util/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace nf = peltakit::nimbal::filters;

using pelta_fuzz::Refused;

[[noreturn]] void Differs(const std::string& first, const std::string& second) {
    std::fprintf(stderr, "written filters read back differently:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
}

/// Writes `filters`, reads the text back and writes again: both texts match.
void RoundTrip(const std::vector<nf::BoolFilter>& filters) {
    std::string first;
    try {
        first = nf::MarshalBoolFilterList(filters);
    } catch (const nf::FilterEncodeError&) {
        return;
    }
    std::string second;
    try {
        const auto again = nf::UnmarshalBoolFilterList(first);
        second = nf::MarshalBoolFilterList(again ? *again : std::vector<nf::BoolFilter>{});
    } catch (const std::exception& e) {
        Differs(first, e.what());
    }
    if (second != first) {
        Differs(first, second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Refused([&] {
        nf::BoolFilter filter;
        filter.UnmarshalJSON(text);
        RoundTrip({filter});
    });
    Refused([&] {
        const auto filters = nf::UnmarshalBoolFilterList(text);
        if (filters) {
            RoundTrip(*filters);
        }
    });
    if (peltakit::util::json::JsonNestingWithin(text)) {
        const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (!j.is_discarded()) {
            Refused([&] { (void)j.get<nf::BoolFilter>(); });
        }
        const nlohmann::ordered_json o = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
        if (!o.is_discarded()) {
            Refused([&] {
                const auto filter = o.get<nf::BoolFilter>();
                nlohmann::ordered_json back;
                nf::to_json(back, filter);
                (void)back.dump();
            });
        }
    }
    return 0;
}
