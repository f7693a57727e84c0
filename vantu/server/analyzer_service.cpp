/*
 * Serves the vantu.Analyzer calls over grpc's generic callback interface: CreateReactor matches
 * the path with route and returns a reactor, which drives the call and deletes itself when grpc
 * reports it done. A Call reads one request as raw bytes, decodes it in handle and computes the
 * answer. Most methods send that answer as a single message; ComputeDiffExpStream cuts the encoded
 * answer into chunks, and each completed write starts the next. All calls share one VantuAnalyzer
 * through a shared pointer.
 */
#include "vantu/server/analyzer_service.h"

#include "vantu/server/answer_encoder.h"
#include "vantu/server/wire_decoder.h"
#include "vantu/workflow/track_diff_exp.h"

#include <grpcpp/support/byte_buffer.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vantu::server {
namespace {

constexpr std::string_view kServicePrefix = "/vantu.Analyzer";

/// Largest unary answer: the frame's 4-byte length field.
constexpr std::size_t kMaxAnswerBytes = 4294967295u;

// A received message may lie in several slices; they are joined in order into one contiguous
// string for the decoder.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) {
        return out;
    }
    out.reserve(buffer.Length());
    for (const grpc::Slice& s : slices) {
        out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return out;
}

grpc::ByteBuffer to_buffer(std::string bytes) {
    // The slice takes the string over, so an answer is never copied whole;
    // grpc frees it once sent.
    auto owned = std::make_unique<std::string>(std::move(bytes));
    // The string object itself sits on the heap, so this pointer stays good even for a short text
    // stored inside the object. Pointer and size are read before release() gives up ownership;
    // grpc later passes the released pointer to the deleter.
    void* data = owned->data();
    const std::size_t size = owned->size();
    grpc::Slice slice(
        data, size, [](void* p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); }, owned.release());
    return grpc::ByteBuffer(&slice, 1);
}

/// Answers a path outside the route table: status 12, no message, the body
/// left unread.
class Unimplemented final : public grpc::ServerGenericBidiReactor {
public:
    Unimplemented() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
    // OnDone is the last callback grpc makes on a reactor, so an object made with new in
    // CreateReactor can free itself here.
    void OnDone() override { delete this; }
};

/// One call of a method in the table: read one request, run the handler,
/// write the answer (one message, or a stream of chunks).
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(std::shared_ptr<VantuAnalyzer> state, Method method) : my_state(std::move(state)), my_method(method) {
        // The call's one read; further messages from the client are not picked up. It can start
        // here because all members are already constructed when the body runs.
        StartRead(&my_request);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // The client closed its side, or the call broke, before a request arrived.
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
            return;
        }
        std::string bytes = to_string(my_request);
        // Releases the received buffer, so the request is not held twice while the handler runs.
        my_request.Clear();
        // Ping and SayHello are answered here; everything else computes on a
        // thread of its own and finishes the call from there.
        if (my_method == Method::Ping || my_method == Method::SayHello) {
            handle(std::move(bytes));
            return;
        }
        // Capturing `this` is sound because OnDone, which deletes the call, comes only after a
        // Finish, and none has happened yet. The lambda is mutable so that the bytes can be moved
        // on to handle.
        std::function<void()> work = [this, b = std::move(bytes)]() mutable { handle(std::move(b)); };
        try {
            if (my_state->start_work) {
                // Once started, the work may finish and delete this call before control returns
                // here, so no member may be touched after a successful start.
                my_state->start_work(std::move(work));
            } else {
                std::thread(std::move(work)).detach();
            }
        } catch (const std::system_error& e) {
            // Out of threads: this call fails, the process serves on.
            Finish(
                grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string("cannot start the call's work: ") + e.what()));
        }
    }

    void OnWriteDone(bool ok) override {
        if (!ok) {
            // The client left: the remaining chunks are never sent.
            Finish(grpc::Status::OK);
            return;
        }
        // Starting the next write from the completion of the last keeps one write outstanding at a
        // time, as grpc requires.
        write_next_chunk();
    }

    void OnDone() override { delete this; }

private:
    // On failure the call is already finished with status 13, so the caller must just leave its
    // case without replying.
    template <typename Request_>
    bool decode(const std::string& bytes, Request_& request) {
        if (auto error = decode_message(bytes, request)) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, *error));
            return false;
        }
        return true;
    }

    void reply(const google::protobuf::Message& answer) {
        std::string encoded;
        if (!encode(answer, encoded)) {
            return;
        }
        // Checked before the bytes are handed to grpc. The streamed method skips this limit
        // because each of its chunks is a message of its own.
        if (encoded.size() > kMaxAnswerBytes) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                "the answer of " + std::to_string(encoded.size()) +
                                    " bytes is too large for one message (at most 4294967295)"));
            return;
        }
        my_answer = to_buffer(std::move(encoded));
        // Sends the message and the final status in one step, so no separate Finish may follow.
        StartWriteAndFinish(&my_answer, grpc::WriteOptions(), grpc::Status::OK);
    }

    /// Encodes an answer of any size into `out`; on failure finishes the call
    /// with status 13 and returns false.
    bool encode(const google::protobuf::Message& answer, std::string& out) {
        try {
            encode_answer(answer, out);
            return true;
        } catch (const std::bad_alloc&) {
            // An answer too large for the memory left: this call fails, the
            // process serves on.
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "cannot encode the answer: out of memory"));
        } catch (const std::invalid_argument& e) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, std::string("cannot encode the answer: ") + e.what()));
        }
        return false;
    }

    // Runs on grpc's threads for Ping and SayHello and on a work thread for Analyze, hence the
    // atomic. The differential-expression and image methods leave the flag alone and so do not
    // count as activity.
    void clear_idle() { my_state->idle->store(false); }

    // A case that returns normally has either ended the call once, through Finish or reply, or
    // begun the chunk stream, which ends it later. A new case must do the same, or the call stays
    // open and is not freed.
    void handle(std::string bytes) {
        switch (my_method) {
        // An activity method clears the idle flag once its request has
        // decoded: an unreadable request is no activity.
        case Method::Ping: {
            ::vantu::Unit request;
            if (decode(bytes, request)) {
                clear_idle();
                reply(::vantu::Unit{});
            }
            break;
        }
        case Method::SayHello: {
            ::vantu::HelloRequest request;
            if (decode(bytes, request)) {
                clear_idle();
                ::vantu::HelloReply answer;
                answer.set_message("Hello " + request.name() + "!");
                reply(answer);
            }
            break;
        }
        case Method::Analyze: {
            ::vantu::AnalysisRequest request;
            if (!decode(bytes, request)) {
                break;
            }
            clear_idle();
            workflow::RunResult result =
                workflow::run(workflow::AnalysisRunner{my_state->database}, std::move(request));
            // The result holds either the answer or an error; an error reaches the client as
            // status 2 with its display text.
            if (auto* answer = std::get_if<::vantu::AnalysisResults>(&result)) {
                SPDLOG_INFO(">>>>GOOOOD result ");
                reply(*answer);
            } else {
                const workflow::Error& e = std::get<workflow::Error>(result);
                SPDLOG_ERROR("Error: \"{}\"", e.display());
                Finish(grpc::Status(grpc::StatusCode::UNKNOWN, e.display()));
            }
            break;
        }
        // Both methods decode and compute alike and part ways after the computation, where one
        // replies whole and the other streams.
        case Method::ComputeDiffExp:
        case Method::ComputeDiffExpStream: {
            ::vantu::DiffExpRequest request;
            if (!decode(bytes, request)) {
                break;
            }
            ::vantu::DiffExpResponse answer;
            try {
                answer = workflow::get_track_diff_exp_values(std::move(request));
            } catch (const std::exception& e) {
                // An exception must not leave the work thread, where it would end the process; it
                // becomes status 13 with its text.
                Finish(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
                break;
            }
            if (my_method == Method::ComputeDiffExp) {
                reply(answer);
                break;
            }
            // Encoded into a member, not a local, because the slices point into it and are still
            // read by later write callbacks after handle has returned.
            if (!encode(answer, my_encoded)) {
                break;
            }
            answer.Clear();
            my_slices = chunk_slices(my_encoded);
            write_next_chunk();
            break;
        }
        case Method::RegisterImages: {
            ::vantu::RegisterImagesReq request;
            if (!decode(bytes, request)) {
                break;
            }
            ::vantu::RegisterImagesResp answer;
            if (my_state->register_images) {
                answer = my_state->register_images(request);
            } else {
                for (int i = 0; i < 9; ++i) {
                    // Sets entries 0, 4 and 8 to 1 and the rest to 0: the 3x3 identity, sent along
                    // with the error code.
                    answer.add_transform(i % 4 == 0 ? 1.0 : 0.0);
                }
                answer.set_error(1);
            }
            reply(answer);
            break;
        }
        }
    }

    /// Writes the next chunk, or ends the stream after the last one.
    void write_next_chunk() {
        // Also true at once for an empty answer, whose stream then ends with status OK and no
        // chunk.
        if (my_next_slice >= my_slices.size()) {
            my_slices.clear();
            my_encoded.clear();
            // clear() alone keeps the capacity; this asks for the memory back before the call
            // ends.
            my_encoded.shrink_to_fit();
            Finish(grpc::Status::OK);
            return;
        }
        ::vantu::Chunk chunk;
        // The index moves on before StartWrite, since OnWriteDone may run on another thread and
        // come back here before StartWrite returns.
        const std::string_view slice = my_slices[my_next_slice++];
        chunk.set_data(std::string(slice));
        // Kept in a member because grpc needs the buffer to stay alive until OnWriteDone.
        my_answer = to_buffer(chunk.SerializeAsString());
        StartWrite(&my_answer);
    }

    std::shared_ptr<VantuAnalyzer> my_state;
    const Method my_method;
    grpc::ByteBuffer my_request;
    grpc::ByteBuffer my_answer;
    // State of the chunk stream. The work thread sends the first chunk and write callbacks the
    // rest, one after the other, so no lock is needed.
    std::string my_encoded;
    std::vector<std::string_view> my_slices;
    std::size_t my_next_slice = 0;
};

} // namespace

std::optional<Method> route(std::string_view path) {
    // "/vantu.Analyzer/Ping?x=1" is matched as "/vantu.Analyzer/Ping".
    if (const auto q = path.find('?'); q != std::string_view::npos) {
        path = path.substr(0, q);
    }
    // A quick way out for other services; the exact, case-sensitive comparison below still
    // decides.
    if (!path.starts_with(kServicePrefix)) {
        return std::nullopt;
    }
    static constexpr std::pair<std::string_view, Method> kRoutes[] = {
        {"/vantu.Analyzer/Ping", Method::Ping},
        {"/vantu.Analyzer/SayHello", Method::SayHello},
        {"/vantu.Analyzer/Analyze", Method::Analyze},
        {"/vantu.Analyzer/ComputeDiffExp", Method::ComputeDiffExp},
        {"/vantu.Analyzer/ComputeDiffExpStream", Method::ComputeDiffExpStream},
        {"/vantu.Analyzer/RegisterImages", Method::RegisterImages},
    };
    for (const auto& [p, m] : kRoutes) {
        if (path == p) {
            return m;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> chunk_slices(std::string_view encoded) {
    std::vector<std::string_view> out;
    // substr shortens the last slice to what is left: 10000000 bytes give 4194304, 4194304 and
    // 1611392. The slices are views, so `encoded` must outlive them unchanged.
    for (std::size_t at = 0; at < encoded.size(); at += kChunkBytes) {
        out.push_back(encoded.substr(at, kChunkBytes));
    }
    return out;
}

grpc::ServerGenericBidiReactor* AnalyzerServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
    const std::optional<Method> method = route(context->method());
    if (!method) {
        return new Unimplemented();
    }
    // Handed to grpc as a raw pointer; the reactor frees itself in OnDone, and its copy of the
    // shared pointer keeps the state alive until then.
    return new Call(my_state, *method);
}

} // namespace vantu::server
