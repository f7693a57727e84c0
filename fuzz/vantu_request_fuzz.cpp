// Decodes arbitrary bytes as each request message of the analysis server
// with the server's own decoder. What it and the protobuf library both
// accept, they must read the same way (unknown fields aside); what it
// refuses must come with a message. Anything else (a crash, a sanitizer
// report, a leak, a huge allocation, a request read differently) is a
// finding.

#include "proto/vantu.pb.h"
#include "vantu/server/wire_decoder.h"

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace gp = google::protobuf;

[[noreturn]] void Finding(const gp::Message& message, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", message.GetDescriptor()->full_name().c_str(), what.c_str());
    std::abort();
}

template <class Message_>
void Decode(std::string_view bytes) {
    Message_ ours;
    const std::optional<std::string> error = vantu::server::decode_message(bytes, ours);
    if (error) {
        if (error->empty()) {
            Finding(ours, "refused without a message");
        }
        return;
    }
    // The library refuses some encodings the decoder takes, as the wire
    // format allows them (a length varint longer than five bytes): only what
    // both accept is compared.
    Message_ theirs;
    if (!theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return;
    }
    theirs.DiscardUnknownFields();
    gp::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    gp::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    std::string report;
    differencer.ReportDifferencesToString(&report);
    if (!differencer.Compare(ours, theirs)) {
        Finding(ours, "read differently from the protobuf library:\n" + report);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Decode<vantu::Unit>(bytes);
    Decode<vantu::HelloRequest>(bytes);
    Decode<vantu::AnalysisRequest>(bytes);
    Decode<vantu::DiffExpRequest>(bytes);
    Decode<vantu::RegisterImagesReq>(bytes);
    return 0;
}
