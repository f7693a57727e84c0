#pragma once

// Collects the log records of one target while alive (tests only; installs
// the process-wide sink and removes it again).

#include "tessik/core/log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessik::testing {

class LogCapture {
public:
    struct Record {
        log::Level level;
        std::string message;
    };

    explicit LogCapture(std::string target) : my_target(std::move(target)) {
        log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
            if (target == my_target) {
                std::lock_guard lock(my_mutex);
                my_records.push_back(Record{level, std::string(message)});
            }
        });
    }
    ~LogCapture() { log::set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The messages received so far, in order.
    std::vector<std::string> lines() {
        std::lock_guard lock(my_mutex);
        std::vector<std::string> out;
        for (const Record& r : my_records) {
            out.push_back(r.message);
        }
        return out;
    }

    std::vector<Record> records() {
        std::lock_guard lock(my_mutex);
        return my_records;
    }

private:
    std::string my_target;
    std::mutex my_mutex;
    std::vector<Record> my_records;
};

} // namespace tessik::testing
