#include "server/vantuproto/output_relay.h"

#include <charconv>

namespace server::vantuproto {

std::optional<int> ParsePortLine(std::string_view line) {
    static constexpr std::string_view marker = "VANTU_PORT:";
    // The leftmost match of "VANTU_PORT:[0-9]*" starts at the first marker,
    // since the digits may be empty.
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(at + marker.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    int port = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, port);
    if (digits == 0 || error != std::errc() || end != rest.data() + digits) {
        return std::nullopt;
    }
    return port;
}

} // namespace server::vantuproto
