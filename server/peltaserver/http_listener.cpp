/*
 * Turns a host and a port text into a listening IPv4 socket. ListenTcp checks the port, parses the
 * address, then creates, binds and listens, throwing ListenError at the first step that fails, so
 * a Listener is returned only for a socket that can already take connections. Its address is read
 * back from the socket, not copied from the input.
 */
#include "server/peltaserver/http_listener.h"

#include "server/peltaserver/http_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace server::peltaserver {

Listener ListenTcp(const std::string& host, const std::string& port_text) {
    const std::string address_text = host + ":" + port_text;
    // At most five digits keep std::stoi within int: "99999" converts and then fails the range
    // check, while "123456" is refused before any conversion.
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port_text) > 65535) {
        throw ListenError("listen tcp " + address_text + ": invalid port \"" + port_text + "\"");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_text)));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw ListenError("listen tcp " + address_text + ": invalid address");
    }
    peltakit::util::sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.ok()) {
        throw ListenError("listen tcp " + address_text + ": socket: " + std::strerror(errno));
    }
    // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw ListenError("listen tcp " + address_text + ": bind: " + std::strerror(errno));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        throw ListenError("listen tcp " + address_text + ": listen: " + std::strerror(errno));
    }
    // With port "0" the number is known only after binding, so the socket itself is asked.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw ListenError("listen tcp " + address_text + ": getsockname: " + std::strerror(errno));
    }
    int port = 0;
    const std::string ip = AddressText(bound, port);
    return Listener{std::move(fd), ip + ":" + std::to_string(port)};
}

} // namespace server::peltaserver
