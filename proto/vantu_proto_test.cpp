/*
 * Pins the wire and JSON forms of the vantu messages, so that a changed field number, type or name
 * makes a test fail. Messages are filled, serialized and compared as hex bytes or through protoc's
 * raw decoder, which knows field numbers and wire types but no names. Two tests also go the other
 * way and parse bytes written by hand. The JSON test compares whole strings and so fixes names,
 * order and the treatment of zero values.
 */
#include "proto/vantu.pb.h"

#include "testsupport/temp_dir.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each byte gives two digits, high half first, with a blank between bytes: 0x18 becomes "18". The
// loop variable is unsigned because a negative char, such as 0xfe as a signed value, would index
// outside the digits.
std::string Hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/// Runs protoc with `args`, feeding `input` on standard input; returns what
/// it printed on standard output.
std::string RunProtoc(const std::string& args, const std::string& input) {
    testsupport::TempDir dir;
    const auto in_path = dir / "in.bin";
    const auto out_path = dir / "out.txt";
    // The temporary stream is closed at the end of this statement, so the input is completely on
    // disk before protoc starts.
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string command =
        std::string(PELTA_PROTOC) + " " + args + " < " + in_path.string() + " > " + out_path.string();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the output written so far is still returned.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream out(out_path);
    std::stringstream text;
    text << out.rdbuf();
    return text.str();
}

TEST(VantuWire, CancelIsOneVarintAndRequestIsEmpty) {
    vantu::AnalysisRequest cancel;
    cancel.set_reqtype(vantu::AnalysisRequestType_CANCEL);
    const std::string bytes = cancel.SerializeAsString();
    // A tag is the field number shifted left by three, plus the wire type: 0x18 is 3 << 3 with
    // type 0, a varint.
    EXPECT_EQ(Hex(bytes), "18 01");
    // Decoded by protoc without our definition: field 3, value 1.
    EXPECT_EQ(RunProtoc("--decode_raw", bytes), "3: 1\n");

    vantu::AnalysisRequest request;
    request.set_reqtype(vantu::AnalysisRequestType_REQUEST);
    // REQUEST is the zero value and is not written, so a plain request is zero bytes long, and
    // empty input parses as REQUEST.
    EXPECT_EQ(request.SerializeAsString(), "");
}

TEST(VantuWire, ZeroEnumsAreNotWrittenAndReadBackAsFirstValue) {
    vantu::ClusteringParameters params;
    params.set_clusteringtype(vantu::ClusteringType_Louvain);
    params.mutable_kclustering()->set_clusterstyle(vantu::KClusteringStyle_KMeans);
    // Only the present, empty kclustering sub-message is written.
    EXPECT_EQ(Hex(params.SerializeAsString()), "12 00");

    vantu::PcaParameters pca;
    // 0x08 is field 1 as a varint and 0x0a its value, 10. The normalization mode is absent and so
    // reads back as its zero value.
    ASSERT_TRUE(pca.ParseFromString(std::string("\x08\x0a", 2)));
    EXPECT_EQ(pca.numpcs(), 10u);
    EXPECT_EQ(pca.normalizationmode(), vantu::PcaNormalizationMode_Oxbrin);
}

TEST(VantuWire, ChunkCarriesDataOnlyUnderFieldThree) {
    vantu::Chunk chunk;
    // 0x0a is field 1, length-delimited, with 3 bytes. The literal is split because a hex escape
    // takes every hex digit that follows, so "\x03abc" would be read as one escape.
    ASSERT_TRUE(chunk.ParseFromString(std::string("\x0a\x03"
                                                  "abc",
                                                  5)));
    EXPECT_EQ(chunk.data(), "");
    // 0x1a is field 3 with wire type 2. ParseFromString clears the message first, so nothing is
    // left of the earlier parse.
    ASSERT_TRUE(chunk.ParseFromString(std::string("\x1a\x03"
                                                  "abc",
                                                  5)));
    EXPECT_EQ(chunk.data(), "abc");
}

// Field numbers and packing of a nested request, read back by protoc without
// our definition: packed lists show up as one length-delimited record, even
// with a single value.
TEST(VantuWire, DiffExpRequestFieldNumbers) {
    vantu::DiffExpRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename("/d.nim");
    request.mutable_matrixpointer()->add_cellselection(5);
    request.mutable_matrixpointer()->add_cellselection(300);
    request.set_clustername("Graph");
    request.add_clusterindices(2);
    request.set_librarytype("Gene Expression");
    request.set_use_umi(true);
    // The first call adds a group to the track, the second adds index 7 to that group. Repeated
    // fields cannot nest directly, so the inner list sits in a message of its own, shown as "4 {
    // 1: ... }" below.
    request.mutable_track()->add_groupclusters()->add_groupclusters(7);
    request.mutable_track()->set_uuid("u");

    // protoc prints packed bytes in octal. 5 is the single byte \005; 300 takes two, the low seven
    // bits first: 44 with the continuation bit is 172 (\254), then 300 >> 7 = 2 (\002).
    EXPECT_EQ(RunProtoc("--decode_raw", request.SerializeAsString()), "1 {\n"
                                                                      "  1: \"/d.nim\"\n"
                                                                      "  3: \"\\005\\254\\002\"\n"
                                                                      "}\n"
                                                                      "2: \"Graph\"\n"
                                                                      "3: \"\\002\"\n"
                                                                      "4: \"Gene Expression\"\n"
                                                                      "6: 1\n"
                                                                      "7 {\n"
                                                                      "  4 {\n"
                                                                      "    1: \"\\007\"\n"
                                                                      "  }\n"
                                                                      "  5: \"u\"\n"
                                                                      "}\n");
}

TEST(VantuWire, ProjectionAndRegistrationFieldNumbers) {
    vantu::AnalysisResults results;
    auto* projection = results.add_projections();
    projection->set_embeddingtype(vantu::AnalysisEmbeddingType_UMAP);
    projection->add_shape(2);
    projection->add_shape(1);
    results.add_clusteringresult(3);
    // The shape's 2 and 1 share one packed record of two bytes; the single clustering result is
    // packed as well.
    EXPECT_EQ(RunProtoc("--decode_raw", results.SerializeAsString()),
              "1 {\n  1: 1\n  2: \"\\002\\001\"\n}\n2: \"\\003\"\n");

    vantu::RegisterImagesResp resp;
    resp.set_error(-1);
    resp.set_metric(0.5);
    // Output follows field numbers, not the order of the setters. 0.5 appears as eight bytes, so
    // metric is a double. The -1 is sign-extended to 64 bits and printed unsigned as 2^64 - 1; a
    // zigzag type would have shown 1.
    EXPECT_EQ(RunProtoc("--decode_raw", resp.SerializeAsString()), "2: 0x3fe0000000000000\n3: 18446744073709551615\n");
}

// The JSON form uses the field names, except the two snake-case fields.
TEST(VantuJson, NamesFollowTheDefinition) {
    google::protobuf::util::JsonPrintOptions options;
    // Used only for the second message, where metric and error are zero and would otherwise be
    // missing from the JSON.
    options.always_print_primitive_fields = true;

    vantu::DiffExpRequest request;
    request.set_zeta_quintile(0.25);
    request.set_use_umi(true);
    *request.mutable_track()->add_groupnames() = std::string("a");
    request.mutable_track()->set_overrideuuid("o");
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
    EXPECT_EQ(json, R"({"zetaQuintile":0.25,"useUmi":true,"track":{"GroupNames":["a"],"OverrideUuid":"o"}})");

    vantu::RegisterImagesResp resp;
    for (int i = 0; i < 9; ++i) {
        // Ones at 0, 4 and 8 make the diagonal of a 3 by 3 identity matrix.
        resp.add_transform(i == 0 || i == 4 || i == 8 ? 1.0 : 0.0);
    }
    json.clear();
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(resp, &json, options).ok());
    EXPECT_EQ(json, R"({"transform":[1,0,0,0,1,0,0,0,1],"metric":0,"error":0})");
}

} // namespace
