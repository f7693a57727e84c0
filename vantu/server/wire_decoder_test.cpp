// The request decoder against hand-made wire bytes: every failure text, the
// merge rules and the server's record and field names.

#include "vantu/server/wire_decoder.h"

#include "proto/vantu.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace vantu::server {
namespace {

// Takes ints so that values such as 0xFF need no cast at the call. The result is a std::string,
// which keeps zero bytes: {0x00} gives one byte, not an empty text.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (const int c : b) {
        s.push_back(static_cast<char>(c));
    }
    return s;
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// Each wire starts with a key, which is the field number times 8 plus the wire type: 0x12 is field
// 2 as length-delimited, 0x0E is field 1 with wire type 6, and 0x4C is field 9 as an end group.
TEST(WireDecoderTest, FailureTexts) {
    struct Case {
        const char* name;
        std::string wire;
        std::string expected;
    };
    // In "key too large" the fifth byte adds 0x10 << 28 = 4294967296, one more than 32 bits hold.
    // In "nested field past its end" the outer length 2 covers only 0x0A 0x03, so the inner length
    // 3 runs past the record although the bytes are in the buffer. In "group closed by another
    // tag" 0x4B opens field 9 and 0x54 ends field 10.
    const Case cases[] = {
        // params(2) { pcaParams(1) { numPcs(1) as length-delimited } }
        {"nested wire type", bytes({0x12, 0x04, 0x0A, 0x02, 0x0A, 0x00}),
         "PcaParameters.num_pcs: AnalysisParams.pca_params: AnalysisRequest.params: invalid wire type: "
         "LengthDelimited (expected Varint)"},
        {"wire type 6", bytes({0x0E}), "invalid wire type value: 6"},
        {"tag 0", bytes({0x00}), "invalid tag value: 0"},
        {"key too large", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
        {"truncated varint", bytes({0x18, 0x80}), "AnalysisRequest.req_type: invalid varint"},
        {"eleven-byte varint", bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "AnalysisRequest.req_type: invalid varint"},
        {"length beyond the body", bytes({0x0A, 0x05, 0x0A}), "AnalysisRequest.matrix_pointer: buffer underflow"},
        {"nested field past its end", bytes({0x0A, 0x02, 0x0A, 0x03, 0x41, 0x42, 0x43}),
         "AnalysisRequest.matrix_pointer: delimited length exceeded"},
        {"bad utf-8", bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}),
         "MatrixPointer.nimbal_filename: AnalysisRequest.matrix_pointer: invalid string value: data is not UTF-8 "
         "encoded"},
        {"unmatched end group", bytes({0x4C}), "unexpected end group tag"},
        {"group closed by another tag", bytes({0x4B, 0x54}), "unexpected end group tag"},
        {"analysis plots as fixed32", bytes({0x25, 0, 0, 0, 0}),
         "AnalysisRequest.analysis_plots: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::vantu::AnalysisRequest request;
        const auto error = decode_message(c.wire, request);
        // Must stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, kPrefix + c.expected);
    }
}

TEST(WireDecoderTest, RecursionLimitOnGroups) {
    std::string wire;
    for (int i = 0; i < 101; ++i) {
        wire.push_back(0x4B); // start group, field 9
    }
    // Closing every group leaves the depth of 101 as the only reason for the wire to fail.
    for (int i = 0; i < 101; ++i) {
        wire.push_back(0x4C);
    }
    ::vantu::AnalysisRequest request;
    EXPECT_EQ(decode_message(wire, request), std::string(kPrefix) + "recursion limit reached");
    // Exactly 100 balanced groups must still pass, which pins the limit from both sides.
    wire = std::string(100, '\x4B') + std::string(100, '\x4C');
    ::vantu::AnalysisRequest ok;
    EXPECT_EQ(decode_message(wire, ok), std::nullopt);
}

TEST(WireDecoderTest, MergeRules) {
    ::vantu::MatrixPointer expected;
    expected.set_nimbalfilename("b");
    for (const std::uint32_t g : {1u, 2u, 3u, 4u}) {
        expected.add_geneselection(g);
    }
    // geneSelection: one packed run [1, 2], then single 3, then packed [4];
    // the file name twice (the last wins); an unknown field 9 skipped.
    const std::string wire =
        bytes({0x12, 0x02, 0x01, 0x02, 0x10, 0x03, 0x12, 0x01, 0x04, 0x0A, 0x01, 'a', 0x48, 0x07, 0x0A, 0x01, 'b'});
    ::vantu::MatrixPointer got;
    ASSERT_EQ(decode_message(wire, got), std::nullopt);
    // Comparing serialized bytes also proves that field 9 was dropped, since an unknown field kept
    // in the message would be written out again.
    EXPECT_EQ(got.SerializeAsString(), expected.SerializeAsString());

    // Absent and empty nested records differ; open enumerations keep 7.
    ::vantu::AnalysisRequest request;
    // 0x22 0x00 is field 4 with length zero, so the record is present but empty; 0x18 0x07 is
    // field 3 with the value 7.
    ASSERT_EQ(decode_message(bytes({0x22, 0x00, 0x18, 0x07}), request), std::nullopt);
    EXPECT_FALSE(request.has_params());
    EXPECT_TRUE(request.has_analysisplots());
    EXPECT_EQ(static_cast<int>(request.reqtype()), 7);

    // A nested record that arrives twice is merged.
    ::vantu::AnalysisParams params;
    // Field 1 arrives twice, first holding only its field 1 = 5, then only its field 2 = 2. If the
    // second record replaced the first, numPcs would read 0.
    ASSERT_EQ(decode_message(bytes({0x0A, 0x02, 0x08, 0x05, 0x0A, 0x02, 0x10, 0x02}), params), std::nullopt);
    EXPECT_EQ(params.pcaparams().numpcs(), 5u);
    EXPECT_EQ(params.pcaparams().normalizationmode(), 2);
}

// The lookups use the protocol's own spellings. A run of capitals stays one word (generateTSNE
// gives generate_tsne), and a name already in snake case is left as it is.
TEST(WireDecoderTest, ServerNames) {
    const auto* track = ::vantu::Track::descriptor();
    EXPECT_EQ(field_name(*track->FindFieldByName("GroupClusters")), "group_clusters");
    EXPECT_EQ(field_name(*track->FindFieldByName("OverrideUuid")), "override_uuid");
    EXPECT_EQ(field_name(*::vantu::AnalysisPlots::descriptor()->FindFieldByName("generateTSNE")), "generate_tsne");
    EXPECT_EQ(field_name(*::vantu::DiffExpRequest::descriptor()->FindFieldByName("zeta_quintile")), "zeta_quintile");
    EXPECT_EQ(field_name(*::vantu::MatrixPointer::descriptor()->FindFieldByName("nimbalFilename")), "nimbal_filename");
    EXPECT_EQ(record_name(*::vantu::KCLusteringParameters::descriptor()), "KcLusteringParameters");
    EXPECT_EQ(record_name(*::vantu::vecInt32::descriptor()), "VecInt32");
}

} // namespace
} // namespace vantu::server
