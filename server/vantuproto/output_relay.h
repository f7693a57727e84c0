#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server::vantuproto {

/// Longest piece of an analysis server's output that is handled as one line.
inline constexpr std::size_t kMaxRelayLine = 65536;

/// Cuts a byte stream into lines as the output relays read them: a line ends
/// at a line feed and a carriage return right before it is dropped. A line
/// longer than the limit is handed on in pieces of at most `max_line` bytes
/// instead of ending the relay: a relay that stops reading would leave the
/// child blocked on its next write once the pipe is full.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxRelayLine) : my_max_line(max_line) {}

    /// Appends `bytes` and calls `emit(std::string_view)` for every line (or
    /// piece of an overlong line) that is now complete.
    template <class Emit_>
    void Feed(std::string_view bytes, Emit_&& emit) {
        my_pending.append(bytes);
        std::size_t begin = 0;
        for (;;) {
            const std::size_t end = my_pending.find('\n', begin);
            if (end != std::string::npos && end - begin <= my_max_line) {
                emit(DropCR(std::string_view(my_pending).substr(begin, end - begin)));
                begin = end + 1;
            } else if (my_pending.size() - begin > my_max_line) {
                emit(std::string_view(my_pending).substr(begin, my_max_line));
                begin += my_max_line;
            } else {
                break;
            }
        }
        my_pending.erase(0, begin);
    }

    /// At the end of the stream: emits an unterminated last line, if any.
    template <class Emit_>
    void Finish(Emit_&& emit) {
        if (!my_pending.empty()) {
            emit(DropCR(my_pending));
            my_pending.clear();
        }
    }

private:
    static std::string_view DropCR(std::string_view line) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }

    std::size_t my_max_line;
    std::string my_pending;
};

/// The port an analysis server announces: the decimal digits right after the
/// leftmost "VANTU_PORT:" of `line`. None when the text is absent, no digit
/// follows it or the number does not fit an int.
std::optional<int> ParsePortLine(std::string_view line);

} // namespace server::vantuproto
