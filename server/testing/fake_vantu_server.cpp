// A scripted stand-in for the analysis server, for the client's tests only.
//
// Start-up, as the real server: takes "-t <seconds>" (idle limit) and
// optionally "-c <path>"; prints "args: <its arguments>" and, after the port
// line of a normal start, "VANTU_PORT:<port>" on standard output, and
// "fake started" on standard error. Environment:
//   FAKE_VANTU_EXIT=1           print "exiting" and exit with status 3 before the port line
//   FAKE_VANTU_LONG_LINE=<n>    print a line of n 'x' before the port line
//   FAKE_VANTU_PING_OUTPUT=<n>  print a line of n 'p' on every Ping before answering
//   FAKE_VANTU_CANCEL=ok|fail   answer a cancel request with success, or with an
//                               unrelated failure, instead of a "canceled" failure
//   FAKE_VANTU_CAPTURE=<dir>    write every Analyze (not cancel) and differential-expression
//                               request, encoded, to <dir>/analyze-<n>.pb or diffexp-<n>.pb
//   FAKE_VANTU_ANALYZE=<script> script Analyze with this text instead of nimbalFilename
// Calls, scripted by the request itself:
//   Analyze: matrixPointer.nimbalFilename
//     "fail"             failure "analysis failed: bad matrix"
//     "canceled"         failure "analysis canceled"
//     "wait-for-cancel"  print "analysis waiting for cancel", block until a cancel
//                        request arrives, then fail "analysis canceled"
//     "sleep:<ms>"       print "analysis sleeping", wait, then answer as below
//     "big:<n>"          a t-SNE projection of n points (16 n bytes)
//     anything else      clusteringResult[i] = cellSelection[i] % 3, and per requested
//                        plot one projection with shape [2, n] and data
//                        [x_i = cellSelection[i], y_i = -cellSelection[i]]
//   ComputeDiffExpStream / ComputeDiffExp: clusterName
//     "sleep:<ms>/<rest>" print "diffexp sleeping", wait, then answer as for <rest>
//     "fail"             failure "diffexp failed"
//     "garbage"          one chunk of bytes that are no DiffExpResponse
//     "features:<n>"     FakeDiffExpResponse(n, number of clusterIndices or 1),
//                        streamed in chunks of at most 4 MiB
//     anything else      no chunk at all
//   SayHello: "stop-listening" closes the listener but keeps the process running;
//             any other name is answered "Hello <name>".
//   RegisterImages: the request's transform, metric 0.25, error 7 when fixedImage is "bad".
// The process ends itself after its idle limit without Ping, SayHello or Analyze.

#include "proto/vantu.grpc.pb.h"
#include "server/testing/fake_vantu_data.h"

#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 4194304;

long EnvNumber(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? 0 : std::atol(value);
}

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

/// Writes `message` to FAKE_VANTU_CAPTURE/<kind>-<n>.pb when capturing.
void Capture(const std::string& kind, const google::protobuf::Message& message) {
    static std::mutex lock;
    static long count = 0;
    const std::string dir = EnvText("FAKE_VANTU_CAPTURE");
    if (dir.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::ofstream(dir + "/" + kind + "-" + std::to_string(count++) + ".pb", std::ios::binary)
        << message.SerializeAsString();
}

class FakeAnalyzer final : public vantu::Analyzer::Service {
public:
    std::atomic<Clock::rep> last_call{Clock::now().time_since_epoch().count()};
    std::mutex lock;
    std::condition_variable cancel_arrived;
    long cancels = 0;
    std::atomic<bool> stop_listening{false};
    std::condition_variable stop_wake;

    void Touch() { last_call = Clock::now().time_since_epoch().count(); }

    grpc::Status Ping(grpc::ServerContext*, const vantu::Unit*, vantu::Unit*) override {
        Touch();
        if (const long n = EnvNumber("FAKE_VANTU_PING_OUTPUT"); n > 0) {
            PrintLine(std::string(static_cast<std::size_t>(n), 'p'));
        }
        return grpc::Status::OK;
    }

    grpc::Status SayHello(grpc::ServerContext*, const vantu::HelloRequest* request, vantu::HelloReply* reply) override {
        Touch();
        if (request->name() == "stop-listening") {
            {
                std::lock_guard<std::mutex> guard(lock);
                stop_listening = true;
            }
            stop_wake.notify_all();
        }
        reply->set_message("Hello " + request->name());
        return grpc::Status::OK;
    }

    grpc::Status Analyze(grpc::ServerContext*, const vantu::AnalysisRequest* request,
                         vantu::AnalysisResults* results) override {
        Touch();
        if (request->reqtype() == vantu::AnalysisRequestType_CANCEL) {
            {
                std::lock_guard<std::mutex> guard(lock);
                ++cancels;
            }
            cancel_arrived.notify_all();
            const std::string reply = EnvText("FAKE_VANTU_CANCEL");
            if (reply == "ok") {
                return grpc::Status::OK;
            }
            if (reply == "fail") {
                return grpc::Status(grpc::StatusCode::INTERNAL, "no analysis to stop");
            }
            return grpc::Status(grpc::StatusCode::UNKNOWN, "analysis canceled");
        }
        const std::string script = EnvText("FAKE_VANTU_ANALYZE").empty() ? request->matrixpointer().nimbalfilename()
                                                                         : EnvText("FAKE_VANTU_ANALYZE");
        if (script != "wait-for-cancel") {
            Capture("analyze", *request);
        }
        if (script == "fail") {
            return grpc::Status(grpc::StatusCode::UNKNOWN, "analysis failed: bad matrix");
        }
        if (script == "canceled") {
            return grpc::Status(grpc::StatusCode::UNKNOWN, "analysis canceled");
        }
        if (script == "wait-for-cancel") {
            std::unique_lock<std::mutex> guard(lock);
            const long seen = cancels;
            Capture("analyze", *request); // under the lock: a cancel from now on is seen
            PrintLine("analysis waiting for cancel");
            if (!cancel_arrived.wait_for(guard, std::chrono::seconds(20), [&] { return cancels != seen; })) {
                return grpc::Status(grpc::StatusCode::UNKNOWN, "no cancel request arrived");
            }
            return grpc::Status(grpc::StatusCode::UNKNOWN, "analysis canceled");
        }
        if (StartsWith(script, "sleep:")) {
            PrintLine("analysis sleeping");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(script.c_str() + 6)));
        }
        if (StartsWith(script, "big:")) {
            const auto points = static_cast<std::uint64_t>(std::atol(script.c_str() + 4));
            vantu::AnalysisProjection* projection = results->add_projections();
            projection->set_embeddingtype(vantu::AnalysisEmbeddingType_TSNE);
            projection->add_shape(2);
            projection->add_shape(points);
            projection->mutable_data()->Resize(static_cast<int>(2 * points), 0.5);
            return grpc::Status::OK;
        }
        const auto& cells = request->matrixpointer().cellselection();
        for (const std::uint32_t cell : cells) {
            results->add_clusteringresult(static_cast<std::int32_t>(cell % 3));
        }
        const auto add_projection = [&](vantu::AnalysisEmbeddingType type) {
            vantu::AnalysisProjection* projection = results->add_projections();
            projection->set_embeddingtype(type);
            projection->add_shape(2);
            projection->add_shape(static_cast<std::uint64_t>(cells.size()));
            for (const std::uint32_t cell : cells) {
                projection->add_data(cell);
            }
            for (const std::uint32_t cell : cells) {
                projection->add_data(-static_cast<double>(cell));
            }
        };
        if (request->analysisplots().generatetsne()) {
            add_projection(vantu::AnalysisEmbeddingType_TSNE);
        }
        if (request->analysisplots().generateumap()) {
            add_projection(vantu::AnalysisEmbeddingType_UMAP);
        }
        if (request->analysisplots().generatespatial()) {
            results->add_projections()->set_embeddingtype(vantu::AnalysisEmbeddingType_Spatial);
        }
        return grpc::Status::OK;
    }

    static grpc::Status BuildDiffExp(const vantu::DiffExpRequest& request, vantu::DiffExpResponse* response,
                                     bool* any) {
        std::string script = request.clustername();
        *any = false;
        if (StartsWith(script, "sleep:")) {
            PrintLine("diffexp sleeping");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(script.c_str() + 6)));
            const std::size_t slash = script.find('/');
            script = slash == std::string::npos ? std::string() : script.substr(slash + 1);
        }
        if (script == "fail") {
            return grpc::Status(grpc::StatusCode::UNKNOWN, "diffexp failed");
        }
        if (StartsWith(script, "features:")) {
            const auto features = static_cast<std::uint32_t>(std::atol(script.c_str() + 9));
            const auto groups = static_cast<std::uint32_t>(std::max(1, request.clusterindices_size()));
            *response = server::testing::FakeDiffExpResponse(features, groups);
            *any = true;
        }
        return grpc::Status::OK;
    }

    grpc::Status ComputeDiffExp(grpc::ServerContext*, const vantu::DiffExpRequest* request,
                                vantu::DiffExpResponse* response) override {
        bool any = false;
        return BuildDiffExp(*request, response, &any);
    }

    grpc::Status ComputeDiffExpStream(grpc::ServerContext*, const vantu::DiffExpRequest* request,
                                      grpc::ServerWriter<vantu::Chunk>* writer) override {
        Capture("diffexp", *request);
        if (request->clustername() == "garbage") {
            vantu::Chunk chunk;
            // Field 1 announcing 255 bytes that never come.
            chunk.set_data(std::string("\x0a\xff\x01\x02", 4));
            writer->Write(chunk);
            return grpc::Status::OK;
        }
        vantu::DiffExpResponse response;
        bool any = false;
        if (grpc::Status status = BuildDiffExp(*request, &response, &any); !status.ok() || !any) {
            return status;
        }
        const std::string bytes = response.SerializeAsString();
        for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
            vantu::Chunk chunk;
            chunk.set_data(bytes.substr(at, kChunkBytes));
            if (!writer->Write(chunk)) {
                return grpc::Status(grpc::StatusCode::UNKNOWN, "client went away");
            }
        }
        return grpc::Status::OK;
    }

    grpc::Status RegisterImages(grpc::ServerContext*, const vantu::RegisterImagesReq* request,
                                vantu::RegisterImagesResp* response) override {
        *response->mutable_transform() = request->transform();
        response->set_metric(0.25);
        response->set_error(request->fixedimage() == "bad" ? 7 : 0);
        return grpc::Status::OK;
    }
};

} // namespace

int main(int argc, char** argv) {
    long idle_seconds = 30;
    std::string args_line = "args:";
    for (int i = 1; i < argc; ++i) {
        args_line += ' ';
        args_line += argv[i];
        if (std::string(argv[i]) == "-t" && i + 1 < argc) {
            idle_seconds = std::atol(argv[i + 1]);
        }
    }
    PrintLine(args_line);
    std::fputs("fake started\n", stderr);
    std::fflush(stderr);

    if (EnvText("FAKE_VANTU_EXIT") == "1") {
        PrintLine("exiting");
        return 3;
    }
    if (const long n = EnvNumber("FAKE_VANTU_LONG_LINE"); n > 0) {
        PrintLine(std::string(static_cast<std::size_t>(n), 'x'));
    }

    FakeAnalyzer service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fputs("cannot listen\n", stderr);
        return 1;
    }
    PrintLine("VANTU_PORT:" + std::to_string(port));

    // Idle watchdog; also closes the listener when asked to.
    std::unique_lock<std::mutex> guard(service.lock);
    for (;;) {
        service.stop_wake.wait_for(guard, std::chrono::milliseconds(100));
        if (service.stop_listening.exchange(false)) {
            guard.unlock();
            server->Shutdown(std::chrono::system_clock::now());
            guard.lock();
        }
        const Clock::time_point last{Clock::duration(service.last_call.load())};
        if (Clock::now() - last > std::chrono::seconds(idle_seconds)) {
            std::_Exit(0);
        }
    }
}
