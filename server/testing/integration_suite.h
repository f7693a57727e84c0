#pragma once

// The shared set-up of the integration suites: one temporary folder and one
// peltaserver started in it, both living from the suite's first test to its
// last. A suite derives from IntegrationSuite<itself> and may define
//
//     static void WriteFixtures();  // after `dir` is made, before the server starts
//     static void DropFixtures();   // after the server stops, before `dir` goes
//
// to write its datasets into `dir` (and set what the server must find in its
// environment) and to release what WriteFixtures kept; a suite that keeps
// them protected names IntegrationSuite<itself> a friend.

#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace server::testing {

template <class Suite_>
class IntegrationSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<testsupport::TempDir>();
        Suite_::WriteFixtures();
        server = std::make_unique<PeltaServer>(dir->path());
    }
    static void TearDownTestSuite() {
        server.reset();
        Suite_::DropFixtures();
        dir.reset();
    }

    static void WriteFixtures() {}
    static void DropFixtures() {}

    /// A file in the suite's folder.
    static std::string Path(const std::string& name) { return (*dir / name).string(); }

    static inline std::unique_ptr<testsupport::TempDir> dir;
    static inline std::unique_ptr<PeltaServer> server;
};

} // namespace server::testing
