#include "peltakit/error/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace peltakit {
namespace {

// Deep enough for every request path through the middleware; deeper frames
// belong to the thread start and say nothing.
constexpr int kMaxFrames = 64;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]"; replace the mangled
// part by its demangled form when there is one.
std::string Demangle(const char* line) {
    std::string text = line;
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
        return text;
    }
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, FreeDeleter> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !plain) {
        return text;
    }
    return text.substr(0, open + 1) + plain.get() + text.substr(plus);
}

} // namespace

StackTrace::StackTrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Frame 0 is this constructor.
    if (count > 1) {
        my_frames.assign(frames + 1, frames + count);
    }
}

std::string StackTrace::ToString() const {
    std::string out;
    if (my_frames.empty()) {
        return out;
    }
    std::unique_ptr<char*, FreeDeleter> symbols(
        ::backtrace_symbols(my_frames.data(), static_cast<int>(my_frames.size())));
    for (std::size_t i = 0; i < my_frames.size(); ++i) {
        out += '\t';
        if (symbols) {
            out += Demangle(symbols.get()[i]);
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", my_frames[i]);
            out += address;
        }
        out += '\n';
    }
    return out;
}

void WriteStackTrace(const StackTrace& stack, const std::string& title) {
    const std::string text = title + "\n" + stack.ToString();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace peltakit
