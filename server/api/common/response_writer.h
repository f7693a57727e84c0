#pragma once

#include "server/api/common/headers.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace server::api::common {

/// Where a handler writes its answer. Nothing leaves the process until the
/// handler has returned: status, header fields and body are held here, so a
/// failure raised halfway through an answer replaces that answer completely
/// instead of being appended to bytes already sent.
class ResponseWriter {
public:
    /// Header fields of the answer; may be changed until the handler returns.
    Headers& Header() noexcept { return my_headers; }
    const Headers& Header() const noexcept { return my_headers; }

    /// Sets the status. Only the first call counts, as does an implied 200
    /// from a Write before it.
    void WriteHeader(int status) noexcept;
    /// Appends body bytes; sets status 200 first when none was set.
    void Write(std::string_view bytes);
    /// As Write, for a text the writer may keep: the first write of an answer
    /// takes it over without a copy (large JSON answers are encoded once).
    void WriteOwned(std::string&& bytes);

    /// The status set so far; 0 when none.
    int Status() const noexcept { return my_status; }
    /// Whether a status or body bytes were written.
    bool Written() const noexcept { return my_status != 0; }
    const std::string& Body() const noexcept { return my_body; }
    std::size_t BytesWritten() const noexcept { return my_body.size(); }
    /// Moves the body out (used by the server once the answer is final).
    std::string TakeBody() noexcept { return std::move(my_body); }

    /// Forgets status, header fields and body, so that an error answer can be
    /// written in their place.
    void Reset() noexcept;

private:
    int my_status = 0;
    Headers my_headers;
    std::string my_body;
};

} // namespace server::api::common
