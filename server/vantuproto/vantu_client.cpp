/*
 * Runs one analysis server as a child process and makes gRPC calls to it over a local connection.
 * Each protocol call first goes through getAnalyzerClient, which under my_mux starts the process
 * if needed, dials its port and, if that fails, tries once more with a fresh process. The call
 * itself then runs without the lock on a connection of its own. A heartbeat thread uses the same
 * path through Ping, so it can start or replace the process too. Status failures become
 * exceptions, except where a text containing "canceled" is an expected answer.
 */
#include "server/vantuproto/vantu_client.h"

#include "proto/vantu.grpc.pb.h"
#include "server/logging/log.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace server::vantuproto {
namespace {

constexpr auto kPingDeadline = std::chrono::seconds(10);
constexpr auto kSayHelloDeadline = std::chrono::seconds(10);
// Five hours. Cancel and ComputeDiffExp use it, while Analyze sets no deadline at all.
constexpr auto kLongCallDeadline = std::chrono::seconds(18000);
constexpr auto kRegisterImagesDeadline = std::chrono::seconds(600);

// Gives the spelling used in VantuRpcError's message, so CANCELLED becomes "Canceled" with one l.
// A code outside the list reads "Unknown", the same as UNKNOWN itself.
std::string_view StatusCodeName(grpc::StatusCode code) {
    switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
    }
}

std::string_view StateName(grpc_connectivity_state state) {
    switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
    }
    return "UNKNOWN";
}

/// The server's way of saying that an analysis was abandoned. Matched on the
/// status text only and case-sensitively, as the peer writes it.
bool IsCanceled(const grpc::Status& status) { return status.error_message().find("canceled") != std::string::npos; }

// Returns quietly on success, so a caller may use its reply right after this. On failure the
// exception keeps both the code and the peer's unaltered text.
void ThrowIfFailed(const grpc::Status& status) {
    if (!status.ok()) {
        throw VantuRpcError(status.error_code(), status.error_message());
    }
}

/// Only "does not exist" counts as absent; any other failure to ask (for
/// example a permission error) counts as existing.
bool FileExists(const std::string& path) {
    struct stat info;
    // errno is read only when stat has failed; after a success its value would mean nothing.
    return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// An exception_ptr cannot be inspected directly, so the exception is thrown again to reach its
// text. A null pointer, or an exception not derived from std::exception, falls through to "unknown
// error".
std::string CauseText(const std::exception_ptr& cause) {
    try {
        if (cause) {
            std::rethrow_exception(cause);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

std::filesystem::path ExecutableDirectory() {
    std::error_code error;
    // The kernel keeps this link pointing at the running program, so the result depends neither on
    // the working directory nor on how the program was invoked.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw VantuStartError(fmt::format("cannot find the running executable: {}", error.message()));
    }
    return self.parent_path();
}

} // namespace

VantuRpcError::VantuRpcError(grpc::StatusCode code, const std::string& details)
    : VantuError(fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code), details)), my_code(code),
      my_details(details) {}

// The base class is initialised before the members, so CauseText still sees the cause before it is
// moved into my_cause.
VantuConnectError::VantuConnectError(int port, std::exception_ptr cause)
    : VantuError(fmt::format("cannot connect to server at port {}: {}", port, CauseText(cause))), my_port(port),
      my_cause(std::move(cause)) {}

struct VantuClient::Connection {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<vantu::Analyzer::Stub> stub;
};

// The thread starts in the constructor body, when the mutexes, the condition variable and the
// options it uses already exist. An interval of zero or less leaves my_heartbeat without a thread.
VantuClient::VantuClient(VantuClientOptions options) : my_options(std::move(options)) {
    if (my_options.heartbeatInterval.count() > 0) {
        my_heartbeat = std::thread([this] { Heartbeat(); });
    }
}

// The order matters. The flag is set under the lock so that the heartbeat cannot miss it between
// testing it and going to sleep. The join comes before the process is dropped, because a ping
// still under way could otherwise start a new one, and it happens without my_mux, which that ping
// needs. Destruction can therefore last as long as a running ping.
VantuClient::~VantuClient() {
    {
        std::lock_guard<std::mutex> guard(my_heartbeat_lock);
        my_stopping = true;
    }
    my_heartbeat_wake.notify_all();
    if (my_heartbeat.joinable()) {
        my_heartbeat.join();
    }
    std::lock_guard<std::mutex> guard(my_mux);
    my_cmd.reset();
}

// Calls and the heartbeat can log at the same time, so a sink must cope with concurrent use.
// StartProcess logs while holding my_mux; a sink must not call Port or ProcessId, which take the
// same mutex.
void VantuClient::Log(std::string_view line) const {
    if (my_options.log) {
        my_options.log(line);
    } else {
        server::logging::Print(line);
    }
}

int VantuClient::Port() const {
    std::lock_guard<std::mutex> guard(my_mux);
    return my_port;
}

// Reports the recorded process without asking whether it still runs. One that has ended keeps its
// id here until the next call or ping replaces it.
std::optional<pid_t> VantuClient::ProcessId() const {
    std::lock_guard<std::mutex> guard(my_mux);
    if (!my_cmd) {
        return std::nullopt;
    }
    return my_cmd->Pid();
}

void VantuClient::StartProcess() {
    // Kill and clear first: a failed start leaves no process and port 0.
    my_cmd.reset();
    my_port = 0;

    const std::filesystem::path directory = my_options.serverExecDirectory.empty()
                                                ? ExecutableDirectory()
                                                : std::filesystem::path(my_options.serverExecDirectory);
    const std::string program = (directory / kServerProgramName).string();
    const std::string config = (directory / my_options.serverConfig).string();
    std::vector<std::string> args{"-t", std::string(kServerIdleLimit)};
    if (FileExists(config)) {
        args.push_back("-c");
        args.push_back(config);
    }

    // This joined form is for the log. Spawn receives the program and the arguments separately, so
    // spaces in a path need no quoting.
    std::string command_line = program;
    for (const std::string& arg : args) {
        command_line += ' ';
        command_line += arg;
    }
    Log(fmt::format("Starting server: {}\n", command_line));

    // Held in a local until the port is known, so a failure below leaves my_cmd empty. The output
    // callback captures this, which is why the destructor drops the process while the client's
    // members still exist.
    std::unique_ptr<VantuProcess> process =
        VantuProcess::Spawn(program, args, [this](std::string_view line) { Log(line); });
    // Blocks with my_mux held, so other calls, Port and ProcessId wait until the port is announced
    // or the output ends.
    const std::optional<int> port = process->WaitForPort();
    if (!port) {
        // Destroying the process object kills and reaps the child.
        throw VantuStartError(fmt::format("{} ended its output before announcing its port", kServerProgramName));
    }
    my_cmd = std::move(process);
    my_port = *port;
}

VantuClient::Connection VantuClient::Dial(int port) const {
    grpc::ChannelArguments args;
    // A channel of its own for every connection: a shared subchannel could
    // keep speaking to a process that has since been replaced.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The peer is on this machine; a proxy from the environment must not
    // stand in between.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageSize);
    const std::string target = fmt::format("localhost:{}", port);
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

    const bool ready = channel->WaitForConnected(std::chrono::system_clock::now() + my_options.dialTimeout);
    // Passing false reads the state without triggering a connection attempt. The second look
    // catches a channel that became ready and failed again straight afterwards.
    const grpc_connectivity_state state = channel->GetState(false);
    if (!ready || state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        throw VantuError(fmt::format("dial {}: not connected within {} ms (state {})", target,
                                     my_options.dialTimeout.count(), StateName(state)));
    }
    Connection connection;
    // The stub must be made before the channel pointer is moved away on the next line.
    connection.stub = vantu::Analyzer::NewStub(channel);
    connection.channel = std::move(channel);
    return connection;
}

// There are three ways into the second attempt: the first start failed, the recorded process has
// ended, or the dial failed. A healthy process returns from the first Dial. The mutex is held
// throughout, so simultaneous callers cannot start two processes; it is released on return, before
// the caller makes its protocol call.
VantuClient::Connection VantuClient::getAnalyzerClient() {
    std::lock_guard<std::mutex> guard(my_mux);
    std::exception_ptr cause;
    bool try_dial = true;
    if (!my_cmd) {
        try {
            StartProcess();
        } catch (...) {
            cause = std::current_exception();
            try_dial = false;
        }
    } else if (my_cmd->HasExited()) {
        // The port of a process that has ended may already belong to another
        // window's server; restart without dialling it.
        cause = std::make_exception_ptr(
            VantuError(fmt::format("{} (process {}) has ended", kServerProgramName, my_cmd->Pid())));
        try_dial = false;
    }
    if (try_dial) {
        try {
            return Dial(my_port);
        } catch (...) {
            cause = std::current_exception();
        }
    }
    // Exactly one more attempt, with a fresh process.
    try {
        StartProcess();
        return Dial(my_port);
    } catch (...) {
        cause = std::current_exception();
    }
    // my_port tells how far the second attempt got: 0 when no process announced a port, otherwise
    // the port of the new process that could not be dialled.
    throw VantuConnectError(my_port, cause);
}

void VantuClient::Ping() {
    // Taken before connecting, so time spent starting the process counts: if that takes 4 seconds,
    // 6 remain for the call. The deadline does not cut the start itself short.
    const auto deadline = std::chrono::system_clock::now() + kPingDeadline;
    Connection connection = getAnalyzerClient();
    grpc::ClientContext context;
    context.set_deadline(deadline);
    vantu::Unit request;
    vantu::Unit reply;
    ThrowIfFailed(connection.stub->Ping(&context, request, &reply));
}

std::string VantuClient::SayHello(const std::string& name) {
    Connection connection = getAnalyzerClient();
    grpc::ClientContext context;
    // Taken after connecting, unlike in Ping, so a slow start leaves the full 10 seconds for the
    // call.
    context.set_deadline(std::chrono::system_clock::now() + kSayHelloDeadline);
    vantu::HelloRequest request;
    request.set_name(name);
    vantu::HelloReply reply;
    ThrowIfFailed(connection.stub->SayHello(&context, request, &reply));
    return reply.message();
}

std::optional<vantu::AnalysisResults> VantuClient::Analyze(const vantu::AnalysisRequest& request) {
    Connection connection = getAnalyzerClient();
    grpc::ClientContext context;
    vantu::AnalysisResults results;
    const grpc::Status status = connection.stub->Analyze(&context, request, &results);
    if (!status.ok()) {
        // Tested before ThrowIfFailed, so that a cancelled analysis reaches the caller as an empty
        // result and not as an error.
        if (IsCanceled(status)) {
            return std::nullopt;
        }
        ThrowIfFailed(status);
    }
    return results;
}

// The cancel request travels through the same Analyze method as a real analysis, marked by its
// request type. Failure is the expected outcome: a status with "canceled" in its text returns
// normally, while OK or a failure such as "analysis failed" throws. With no process recorded, one
// is started just to receive the request.
void VantuClient::Cancel() {
    Connection connection = getAnalyzerClient();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kLongCallDeadline);
    vantu::AnalysisRequest request;
    request.set_reqtype(vantu::AnalysisRequestType_CANCEL);
    vantu::AnalysisResults results;
    const grpc::Status status = connection.stub->Analyze(&context, request, &results);
    if (status.ok() || !IsCanceled(status)) {
        throw VantuError("invalid cancellation response");
    }
}

vantu::DiffExpResponse VantuClient::ComputeDiffExp(const vantu::DiffExpRequest& request) {
    std::string joined;
    {
        // The connection closes when the stream has ended or failed, before
        // the decoding.
        Connection connection = getAnalyzerClient();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kLongCallDeadline);
        std::unique_ptr<grpc::ClientReader<vantu::Chunk>> reader =
            connection.stub->ComputeDiffExpStream(&context, request);
        vantu::Chunk chunk;
        // Read returns false both at a normal end and on an error; Finish below tells the two
        // apart. A chunk may end in the middle of a field, so nothing is decoded until all are
        // joined.
        while (reader->Read(&chunk)) {
            joined.append(chunk.data());
        }
        // A failure to open the stream or while receiving shows here; the
        // bytes gathered so far are dropped with `joined`.
        ThrowIfFailed(reader->Finish());
    }

    vantu::DiffExpResponse response;
    // A stream without any bytes decodes as an empty response and is not an error.
    if (!response.ParseFromString(joined)) {
        const VantuError error(fmt::format("invalid wire-format data in a {}-byte DiffExpResponse", joined.size()));
        Log(fmt::format("Failed to parse DiffExpResponse: {}", error.what()));
        throw error;
    }
    return response;
}

vantu::RegisterImagesResp VantuClient::RegisterImages(const vantu::RegisterImagesReq& request) {
    // Counted from before the connection is made, as in Ping.
    const auto deadline = std::chrono::system_clock::now() + kRegisterImagesDeadline;
    Connection connection = getAnalyzerClient();
    grpc::ClientContext context;
    context.set_deadline(deadline);
    vantu::RegisterImagesResp response;
    ThrowIfFailed(connection.stub->RegisterImages(&context, request, &response));
    return response;
}

// my_heartbeat_lock is released around Ping, so the destructor can set my_stopping during a slow
// ping; the next wait then sees it at once and the loop ends. The interval starts anew after each
// ping, so pings lie one interval plus the ping's own duration apart. A failed ping is logged and
// the loop goes on, and the next one tries to start the process again.
void VantuClient::Heartbeat() {
    std::unique_lock<std::mutex> lock(my_heartbeat_lock);
    for (;;) {
        if (my_heartbeat_wake.wait_for(lock, my_options.heartbeatInterval, [this] { return my_stopping; })) {
            return;
        }
        lock.unlock();
        try {
            Ping();
        } catch (const std::exception& e) {
            Log(fmt::format("failed to ping vantu-server: {}\n", e.what()));
        }
        lock.lock();
    }
}

} // namespace server::vantuproto
