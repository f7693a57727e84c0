#pragma once

#include "proto/vantu.pb.h"
#include "server/vantuproto/vantu_errors.h"
#include "server/vantuproto/vantu_process.h"

#include <absl/base/thread_annotations.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace server::vantuproto {

/// File name of the analysis-server program, looked for in the client's
/// program directory.
inline constexpr std::string_view kServerProgramName = "vantu-server";
/// File name of the analysis server's YAML logging configuration, shipped
/// next to the program; passed with "-c" when it exists.
inline constexpr std::string_view kServerConfigName = "vantu-log.yaml";
/// Idle limit given to every analysis server ("-t"), in seconds. The
/// heartbeat must come well within it.
inline constexpr std::string_view kServerIdleLimit = "30";
/// Largest message the client accepts. An `AnalysisResults` answer is one
/// message of about 16 bytes per barcode and embedding, so it must hold the
/// largest datasets (a few million barcodes); differential-expression
/// answers arrive in chunks of at most 4 MiB.
inline constexpr int kMaxReceiveMessageSize = 1 << 30;

/// Settings of one analysis client. The defaults are those of the data server.
struct VantuClientOptions {
    /// Directory that holds `vantu-server` and its logging configuration.
    /// Empty: the directory of the running executable (the program search
    /// path is never consulted, so a stray program of that name cannot run).
    std::string serverExecDirectory;
    /// File name of the logging configuration in that directory.
    std::string serverConfig{kServerConfigName};
    /// Time between heartbeat pings, the first one this long after creation.
    /// Zero: no heartbeat task.
    std::chrono::milliseconds heartbeatInterval{15000};
    /// How long a dial waits for the connection to become ready.
    std::chrono::milliseconds dialTimeout{1000};
    /// Where the client's diagnostics go; empty: the data server's log on
    /// standard error (server::logging::Print).
    LogSink log;
};

/// The operations the HTTP handlers use on an analysis server. Each call
/// obtains its own connection, starting or restarting the window's process
/// when needed. Failures are thrown: VantuConnectError when no connection
/// could be had, VantuRpcError for a failed call, VantuError otherwise.
class VantuClientAPI {
public:
    virtual ~VantuClientAPI() = default;

    /// Re-analyses the selected submatrix; no deadline. Returns no results
    /// (and throws nothing) when the analysis was cancelled, that is when the
    /// call failed with a text containing "canceled".
    virtual std::optional<vantu::AnalysisResults> Analyze(const vantu::AnalysisRequest& request) = 0;

    /// Asks the server to abandon the analysis that is running (5-hour
    /// deadline). Succeeds only when the server answers with a "canceled"
    /// failure, as it does to every cancel request; anything else throws
    /// VantuError "invalid cancellation response".
    virtual void Cancel() = 0;

    /// Differential expression through the streamed call (5-hour deadline):
    /// the chunks are joined in arrival order and decoded as one answer.
    /// Throws VantuError when the joined bytes do not decode.
    virtual vantu::DiffExpResponse ComputeDiffExp(const vantu::DiffExpRequest& request) = 0;

    /// Liveness check; 10-second deadline counted from the start of the
    /// operation, process start included.
    virtual void Ping() = 0;

    /// Image registration; 600-second deadline counted from the start of the
    /// operation.
    virtual vantu::RegisterImagesResp RegisterImages(const vantu::RegisterImagesReq& request) = 0;
};

/// The analysis client of one caller (a user-interface window): at most one
/// `vantu-server` child process at a time, started on the first call (or
/// heartbeat), restarted once when a connection cannot be had, and kept alive
/// by a heartbeat ping.
///
/// Thread-safe. Starting and connecting are serialised by the client's own
/// mutex; the protocol calls run outside it, so several calls of one window
/// run at the same time. Destruction stops the heartbeat and kills the
/// process; no call may still be running then.
class VantuClient final : public VantuClientAPI {
public:
    explicit VantuClient(VantuClientOptions options);
    VantuClient(const VantuClient&) = delete;
    VantuClient& operator=(const VantuClient&) = delete;
    ~VantuClient() override;

    std::optional<vantu::AnalysisResults> Analyze(const vantu::AnalysisRequest& request) override;
    void Cancel() override;
    vantu::DiffExpResponse ComputeDiffExp(const vantu::DiffExpRequest& request) override;
    void Ping() override;
    vantu::RegisterImagesResp RegisterImages(const vantu::RegisterImagesReq& request) override;

    /// The greeting the server builds from `name` (10-second deadline from
    /// when the connection is ready). Throws on any failure.
    std::string SayHello(const std::string& name);

    /// The port the running process announced; 0 when there is none. Waits
    /// while a start is in progress.
    int Port() const;
    /// The id of the current child process, if one is recorded. Waits while
    /// a start is in progress.
    std::optional<pid_t> ProcessId() const;

private:
    struct Connection;

    /// Locks the client, starts the process when there is none, dials it and
    /// restarts it once when that gives no good connection.
    Connection getAnalyzerClient();
    /// Kills the current process (if any) and starts a new one; under my_mux.
    void StartProcess() ABSL_EXCLUSIVE_LOCKS_REQUIRED(my_mux);
    Connection Dial(int port) const;
    void Heartbeat();
    void Log(std::string_view line) const;

    const VantuClientOptions my_options;

    mutable std::mutex my_mux;
    std::unique_ptr<VantuProcess> my_cmd ABSL_GUARDED_BY(my_mux);
    int my_port ABSL_GUARDED_BY(my_mux) = 0;

    std::mutex my_heartbeat_lock;
    std::condition_variable my_heartbeat_wake;
    bool my_stopping ABSL_GUARDED_BY(my_heartbeat_lock) = false;
    std::thread my_heartbeat;
};

} // namespace server::vantuproto
