#pragma once

#include "server/api/common/headers.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace server::api::common {

/// Takes the next bytes of a streamed body; false once the client is gone
/// (the producer should stop then).
using BodySink = std::function<bool(std::string_view)>;
/// Produces a streamed body through the sink it is given.
using BodyStreamer = std::function<void(const BodySink&)>;

/// Where a handler writes its answer. Nothing leaves the process until the
/// handler has returned: status, header fields and body are held here, so a
/// failure raised halfway through an answer replaces that answer completely
/// instead of being appended to bytes already sent.
///
/// A handler whose answer is large and can no longer fail once it starts
/// (its fallible work done) may stream it instead (StreamBody): the server
/// sends the status and header fields once the handler has returned, then
/// the producer's bytes as they come (chunked transfer coding), without
/// holding the whole body.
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

    /// Makes the body a stream: `streamer` runs after the handler returns and
    /// writes the body through the sink it gets. It must not throw: nothing
    /// but a cut connection can follow the status it was sent with. Sets
    /// status 200 first when none was set; bytes written before are dropped.
    void StreamBody(BodyStreamer streamer);
    /// Whether the body is a stream.
    bool Streamed() const noexcept { return static_cast<bool>(my_streamer); }
    /// Moves the producer out (used by the server).
    BodyStreamer TakeStreamer() noexcept { return std::move(my_streamer); }

    /// Forgets status, header fields and body, so that an error answer can be
    /// written in their place.
    void Reset() noexcept;

private:
    int my_status = 0;
    Headers my_headers;
    std::string my_body;
    BodyStreamer my_streamer;
};

} // namespace server::api::common
