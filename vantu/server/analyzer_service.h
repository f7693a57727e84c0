#pragma once

// The gRPC service vantu.Analyzer of the analysis server: the service state
// shared by every call, the route table, and the generic callback service
// that reads each call's one request with our own decoder, runs its handler
// and writes the answer.
//
// Heavy handlers (Analyze, the differential-expression methods and image
// registration) run on a thread of their own, never on grpc's callback
// threads, so Ping keeps answering while every core computes.

#include "vantu/workflow/analysis_runner.h"

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantu::server {

/// The service state shared by every call.
struct VantuAnalyzer {
    std::shared_ptr<workflow::LockedDatabase> database;
    /// The idle flag: true when no Ping, SayHello or Analyze arrived since
    /// the watchdog last looked.
    std::shared_ptr<std::atomic<bool>> idle;
    /// Image registration (RegisterImagesReq -> RegisterImagesResp); empty:
    /// every registration answers error 1.
    std::function<::vantu::RegisterImagesResp(const ::vantu::RegisterImagesReq&)> register_images;
    /// Starts the work of a heavy call; empty: on a detached thread of its
    /// own. A starter that throws std::system_error (no thread could be made)
    /// gets the call answered with status 14 (unavailable).
    std::function<void(std::function<void()>)> start_work;
};

/// Largest data of one streamed chunk.
inline constexpr std::size_t kChunkBytes = 4194304;

/// The methods of the route table.
enum class Method { Ping, SayHello, Analyze, ComputeDiffExp, ComputeDiffExpStream, RegisterImages };

/// The method of a request path ("/vantu.Analyzer/Ping", a query string
/// ignored), or none for a path outside the table.
std::optional<Method> route(std::string_view path);

/// Cuts an encoded answer into chunk data of at most kChunkBytes each; an
/// empty answer gives no chunk.
std::vector<std::string_view> chunk_slices(std::string_view encoded);

/// The generic service over one VantuAnalyzer.
class AnalyzerServer final : public grpc::CallbackGenericService {
public:
    explicit AnalyzerServer(std::shared_ptr<VantuAnalyzer> state) : my_state(std::move(state)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

private:
    std::shared_ptr<VantuAnalyzer> my_state;
};

} // namespace vantu::server
