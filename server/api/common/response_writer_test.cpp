/*
 * Checks the buffered answer without a server: the status set first survives later ones, owned
 * text is moved in once and appended afterwards, and Reset returns the writer to its initial
 * state.
 */
#include "server/api/common/response_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace server::api::common {
namespace {

TEST(ResponseWriter, FirstStatusWinsAndWriteImplies200) {
    ResponseWriter w;
    EXPECT_EQ(w.Status(), 0);
    w.Write("ab");
    w.WriteHeader(404);
    EXPECT_EQ(w.Status(), 200);
    w.Write("c");
    EXPECT_EQ(w.Body(), "abc");
    EXPECT_EQ(w.BytesWritten(), 3u);

    ResponseWriter v;
    v.WriteHeader(201);
    v.WriteHeader(500);
    EXPECT_EQ(v.Status(), 201);
}

TEST(ResponseWriter, OwnedTextIsTakenOverFirstAndAppendedAfter) {
    ResponseWriter w;
    std::string big(1 << 20, 'x');
    const char* storage = big.data();
    w.WriteOwned(std::move(big));
    EXPECT_EQ(w.Status(), 200);
    // Equal data pointers prove the move. The text has to be long for this: a short string can
    // live inside the string object itself, so its characters would change address even when
    // moved.
    EXPECT_EQ(w.Body().data(), storage); // no copy of the first text
    w.WriteOwned(std::string("yz"));
    EXPECT_EQ(w.BytesWritten(), (1u << 20) + 2);
    EXPECT_EQ(w.Body().substr(w.Body().size() - 3), "xyz");
}

TEST(ResponseWriter, ResetForgetsEverything) {
    ResponseWriter w;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"partial\":");
    w.Reset();
    EXPECT_EQ(w.Status(), 0);
    EXPECT_FALSE(w.Written());
    EXPECT_TRUE(w.Body().empty());
    EXPECT_FALSE(w.Header().Has("Content-Type"));
}

} // namespace
} // namespace server::api::common
