#pragma once

#include "peltakit/util/sys/unique_fd.h"

#include <stdexcept>
#include <string>

namespace server::peltaserver {

/// Binding the listening socket failed; the text says why.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A bound, listening TCP socket (non-blocking, close-on-exec) and the
/// address it listens on.
struct Listener {
    peltakit::util::sys::UniqueFd fd;
    /// "127.0.0.1:8123": the port the system chose when asked for "0".
    std::string address;
};

/// Listens on TCP `host`:`port_text` (an IPv4 address and a decimal port;
/// "0" lets the system choose).
/// @throws ListenError naming the address and the reason.
Listener ListenTcp(const std::string& host, const std::string& port_text);

} // namespace server::peltaserver
