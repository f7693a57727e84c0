#pragma once

// Test aid: collects the log records of one target while alive.

#include "tessik/core/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::log {

/// Installs a sink that keeps the texts of `target`'s records (from any
/// thread) and removes it again on destruction. One capture at a time.
class LogCapture {
public:
    explicit LogCapture(std::string target) : my_target(std::move(target)) {
        set_sink([this](Level, std::string_view target, std::string_view message, const Place& where) {
            if (target == my_target) {
                const std::string_view file = where.file;
                const std::lock_guard<std::mutex> lock(my_mutex);
                my_lines.emplace_back(message);
                my_files.emplace_back(file.substr(file.find_last_of('/') + 1));
            }
        });
    }
    ~LogCapture() { set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The texts so far, in arrival order.
    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(my_mutex);
        return my_lines;
    }

    /// The source file names (without folders) of the records, in the same order.
    std::vector<std::string> files() const {
        const std::lock_guard<std::mutex> lock(my_mutex);
        return my_files;
    }

private:
    std::string my_target;
    mutable std::mutex my_mutex;
    std::vector<std::string> my_lines;
    std::vector<std::string> my_files;
};

} // namespace tessik::log
