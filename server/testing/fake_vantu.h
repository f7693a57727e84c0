#pragma once

// Test-only: a program directory whose vantu-server is the scripted fake
// analysis server, environment settings for one scope (the fake reads its
// script settings from the environment it inherits when it starts), and the
// requests the fake captured.

#include "testsupport/temp_dir.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace server::testing {

/// Sets (or, with no value, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : my_name(std::move(name)) {
        if (const char* old = std::getenv(my_name.c_str())) {
            my_old = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(my_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(my_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(my_name.c_str());
        }
    }
    std::string my_name;
    std::optional<std::string> my_old;
};

/// A program directory holding the fake as "vantu-server", and a folder the
/// fake writes captured requests to.
class FakeVantuDir {
public:
    explicit FakeVantuDir(const std::string& fake_program) {
        std::filesystem::create_symlink(fake_program, my_dir / "vantu-server");
        std::filesystem::create_directory(my_dir / "captured");
    }
    std::string Path() const { return my_dir.path().string(); }
    std::string CaptureDir() const { return (my_dir / "captured").string(); }

    /// The captured request `<kind>-<n>.pb` decoded into `message`; false
    /// when the fake has not written it (within `wait`).
    bool Captured(const std::string& kind, int n, google::protobuf::Message& message,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
        const std::filesystem::path file = my_dir / "captured" / (kind + "-" + std::to_string(n) + ".pb");
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return false;
        }
        std::stringstream bytes;
        bytes << in.rdbuf();
        return message.ParseFromString(bytes.str());
    }
    /// Forgets what was captured (each fake process numbers from 0).
    void ClearCaptured() const {
        std::filesystem::remove_all(my_dir / "captured");
        std::filesystem::create_directory(my_dir / "captured");
    }
    /// How many requests have been captured.
    std::size_t CapturedCount() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(my_dir / "captured")) {
            ++n;
        }
        return n;
    }

private:
    testsupport::TempDir my_dir;
};

} // namespace server::testing
