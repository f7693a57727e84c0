// The field-by-field path of the answer encoder, reached with a small
// library limit, against the protobuf library's own encoding and decoding.

#include "vantu/server/answer_encoder.h"

#include "proto/vantu.pb.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vantu::server {
namespace {

::vantu::AnalysisResults analysis_answer() {
    ::vantu::AnalysisResults a;
    for (const auto type : {::vantu::AnalysisEmbeddingType_Spatial, ::vantu::AnalysisEmbeddingType_TSNE}) {
        ::vantu::AnalysisProjection* p = a.add_projections();
        p->set_embeddingtype(type);
        p->add_shape(2);
        p->add_shape(300);
        for (int i = 0; i < 600; ++i) {
            // Element 120 is exactly 0.0 (120 * 0.25 - 30), so a zero sits in the middle of the
            // data and must still be written: only singular zeros are dropped.
            p->add_data(i * 0.25 - 30.0);
        }
    }
    a.add_projections(); // an empty element is written too
    for (const int label : {0, 3, -1, 2147483647, std::numeric_limits<int>::min()}) {
        a.add_clusteringresult(label); // negative labels: ten-byte varints
    }
    return a;
}

::vantu::DiffExpResponse diff_exp_answer() {
    ::vantu::DiffExpResponse d;
    for (std::uint32_t f = 0; f < 200; ++f) {
        d.add_featureindices(f * 1000);
        // Every seventh name is empty, beginning with the first. Empty elements must keep their
        // place, or later names would no longer line up with the feature indices.
        d.add_featurenames(f % 7 == 0 ? "" : "GENE" + std::to_string(f));
    }
    for (int g = 0; g < 3; ++g) {
        ::vantu::ClusterDiffExpStats* s = d.add_groupgenestats();
        // Group 1 gets an empty name and group 0 a zero index, so singular defaults are left out
        // inside nested messages too.
        s->set_clustername(g == 1 ? "" : "cluster " + std::to_string(g));
        s->set_clusteridx(static_cast<std::uint32_t>(g));
        for (int f = 0; f < 200; ++f) {
            s->add_umiaveragecounts(f * 0.5);
            // Group 2 is all zeros, while f = 0 in the other groups gives -0.0, whose sign bit the
            // byte comparison sees.
            s->add_log2foldchanges(g == 2 ? 0.0 : -1.5 * f);
            s->add_pvalues(1.0 / (f + 1));
        }
    }
    return d;
}

TEST(AnswerEncoder, FieldByFieldGivesTheLibrarysBytes) {
    ::vantu::RegisterImagesResp registration;
    for (int i = 0; i < 9; ++i) {
        registration.add_transform(i % 4 == 0 ? 1.0 : 0.0);
    }
    registration.set_metric(-0.75);
    registration.set_error(-2);
    ::vantu::HelloReply hello;
    hello.set_message("Hello \xc3\xa9!");
    ::vantu::Chunk chunk;
    // The explicit length is needed because the data starts with a NUL byte, which would otherwise
    // end the literal.
    chunk.set_data(std::string("\x00\x01\xff", 3));

    const ::vantu::AnalysisResults analysis = analysis_answer();
    const ::vantu::DiffExpResponse diff_exp = diff_exp_answer();
    const google::protobuf::Message* answers[] = {&analysis, &diff_exp, &registration,
                                                  &hello,    &chunk,    &::vantu::Unit::default_instance()};
    for (const google::protobuf::Message* answer : answers) {
        SCOPED_TRACE(answer->GetTypeName());
        const std::string library = answer->SerializeAsString();
        // Limit 0 sends every non-empty message field by field, and 100 mixes both paths. One byte
        // under the full size forces only the outermost message off the library path. For an empty
        // encoding the added 1 brings the wrapped subtraction back to 0.
        for (const std::size_t limit :
             {std::size_t{0}, std::size_t{100}, library.size() - 1 + (library.empty() ? 1 : 0), kLibraryEncodeLimit}) {
            SCOPED_TRACE(limit);
            // Starting from a non-empty string shows that the encoder appends rather than
            // overwrites; substr(6) then skips these six characters.
            std::string ours = "prefix";
            encode_answer(*answer, ours, limit);
            EXPECT_EQ(ours.substr(6), library);
            // And read back by the library.
            std::unique_ptr<google::protobuf::Message> back(answer->New());
            ASSERT_TRUE(back->ParseFromString(ours.substr(6)));
            EXPECT_EQ(back->SerializeAsString(), library);
        }
    }
}

} // namespace
} // namespace vantu::server
