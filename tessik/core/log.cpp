#include "tessik/core/log.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tessik::log {
namespace {

// The sink is swapped under a lock and called through a shared copy, so a
// record being written while another thread installs a new sink still sees a
// live function.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const Sink>& current_sink() {
    static std::shared_ptr<const Sink> sink;
    return sink;
}

} // namespace

void set_sink(Sink sink) {
    std::shared_ptr<const Sink> next;
    if (sink) {
        next = std::make_shared<const Sink>(std::move(sink));
    }
    std::lock_guard<std::mutex> lock(sink_mutex());
    current_sink() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message, const Place& where) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard<std::mutex> lock(sink_mutex());
        sink = current_sink();
    }
    if (sink) {
        (*sink)(level, target, message, where);
    }
}

} // namespace tessik::log
