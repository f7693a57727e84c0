/*
 * Pins down how PortFromAddress reads "host:port": 8123 and 0 pass, while a missing colon, a
 * letter or 70000, above 65535, gives -1.
 */
#include "server/peltaserver/run_web_server.h"

#include <gtest/gtest.h>

namespace server::peltaserver {
namespace {

TEST(PortFromAddress, SecondPieceOfTheAddress) {
    EXPECT_EQ(PortFromAddress("127.0.0.1:8123"), 8123);
    EXPECT_EQ(PortFromAddress("127.0.0.1:0"), 0);
    EXPECT_EQ(PortFromAddress("127.0.0.1"), -1);
    EXPECT_EQ(PortFromAddress("127.0.0.1:x"), -1);
    EXPECT_EQ(PortFromAddress("127.0.0.1:70000"), -1);
}

} // namespace
} // namespace server::peltaserver
