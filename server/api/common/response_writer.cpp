/*
 * Buffers an answer whose status of 0 stands for nothing written yet; each way of adding a body
 * goes through WriteHeader(200), which leaves an earlier status alone.
 */
#include "server/api/common/response_writer.h"

namespace server::api::common {

void ResponseWriter::WriteHeader(int status) noexcept {
    if (my_status == 0) {
        my_status = status;
    }
}

void ResponseWriter::Write(std::string_view bytes) {
    WriteHeader(200);
    my_body.append(bytes);
}

void ResponseWriter::WriteOwned(std::string&& bytes) {
    WriteHeader(200);
    if (my_body.empty()) {
        // Only an empty body may be replaced by a move; otherwise earlier bytes would be lost.
        my_body = std::move(bytes);
    } else {
        my_body.append(bytes);
    }
}

void ResponseWriter::StreamBody(BodyStreamer streamer) {
    WriteHeader(200);
    my_body.clear();
    my_streamer = std::move(streamer);
}

void ResponseWriter::Reset() noexcept {
    my_status = 0;
    my_headers.Clear();
    my_body.clear();
    my_streamer = nullptr;
}

} // namespace server::api::common
