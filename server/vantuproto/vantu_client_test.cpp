/*
 * Runs the real client and registry against a scripted fake server, started as a true child
 * process from a temporary directory. Environment variables and special request values choose the
 * fake's behaviour, and its output comes back through the client's log into LogCapture. The tests
 * use those log lines both as evidence, such as the number of starts, and as signals that the
 * server has reached a certain point. Most clients run without a heartbeat so that start counts
 * are exact; the registry tests turn it on and wait for it to start the processes.
 */
#include "server/vantuproto/vantu_client.h"
#include "server/vantuproto/vantu_registry.h"
#include "server/testing/fake_vantu_data.h"
#include "server/testing/fake_vantu.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server::vantuproto {
namespace {

using namespace std::chrono_literals;

/// Collects the client's log lines (without their line feed).
class LogCapture {
public:
    // The returned sink holds a pointer to this object, so the capture must outlive the client
    // that logs to it. The tests declare it before the client or registry, which makes it the
    // later one to be destroyed.
    LogSink Sink() {
        return [this](std::string_view line) {
            // Some of the client's messages end in a line feed and some do not; removing it lets
            // the tests compare whole lines.
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
            }
            std::lock_guard<std::mutex> guard(my_lock);
            my_lines.emplace_back(line);
            my_changed.notify_all();
        };
    }

    /// Waits until some line equals `line`.
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) {
        // The condition is tested before the first sleep, so a line that arrived earlier counts as
        // well.
        std::unique_lock<std::mutex> guard(my_lock);
        return my_changed.wait_for(guard, timeout,
                                   [&] { return std::find(my_lines.begin(), my_lines.end(), line) != my_lines.end(); });
    }

    /// Waits until some line contains `text`.
    bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(my_lock);
        return my_changed.wait_for(guard, timeout, [&] { return CountLocked(text) > 0; });
    }

    std::size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> guard(my_lock);
        return CountLocked(text);
    }

private:
    // The caller must hold my_lock. Counts lines that contain the text, so a line with two
    // occurrences adds one.
    std::size_t CountLocked(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(
            my_lines.begin(), my_lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::mutex my_lock;
    std::condition_variable my_changed;
    std::vector<std::string> my_lines;
};

using server::testing::ScopedEnv;

/// A program directory whose vantu-server is the scripted fake.
class FakeDir {
public:
    // The link carries the name the client looks for, so the client's own directory lookup finds
    // the fake.
    FakeDir() { std::filesystem::create_symlink(FAKE_VANTU_SERVER, my_dir / "vantu-server"); }
    std::string path() const { return my_dir.path().string(); }
    std::string operator/(const std::string& name) const { return (my_dir / name).string(); }

private:
    testsupport::TempDir my_dir;
};

// Turns the heartbeat off: a background ping could start or replace a process between two steps of
// a test and change the counts.
VantuClientOptions TestOptions(const std::string& directory, LogCapture& log) {
    VantuClientOptions options;
    options.serverExecDirectory = directory;
    options.heartbeatInterval = 0ms;
    options.log = log.Sink();
    return options;
}

// Signal 0 delivers nothing and just checks that the process exists. A child that has ended but
// has not been reaped still counts as alive, so a false result for a child also shows that it was
// reaped.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// True when nothing accepts connections on 127.0.0.1:port any more.
bool Refused(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Failing to create a socket says nothing about the port, so it does not count as refused
        // and the waiting loop tries again.
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is worked out before close, which may overwrite errno.
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// Waits (bounded) until the listener on port has gone, however loaded the machine is.
void WaitUntilRefused(int port) {
    // Running out of time is not reported here; the expectations after the call then show the
    // failure.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Refused(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}

TEST(VantuClientStart, ArgumentsWithAndWithoutLoggingFile) {
    for (const bool with_config : {false, true}) {
        SCOPED_TRACE(with_config ? "with logging file" : "without logging file");
        FakeDir dir;
        std::string expected_args = "-t 30";
        if (with_config) {
            // The client passes "-c" because the file exists; it does not read the contents
            // itself.
            std::ofstream(dir / "vantu-log.yaml") << "refresh_rate: 30 seconds\n";
            expected_args += " -c " + (dir / "vantu-log.yaml");
        }
        LogCapture log;
        VantuClient client(TestOptions(dir.path(), log));
        // Creating a client starts nothing: the process appears with the first call.
        EXPECT_EQ(client.Port(), 0);
        EXPECT_FALSE(client.ProcessId());

        client.Ping();
        const int port = client.Port();
        EXPECT_GT(port, 0);
        // The start line is logged before Ping returns, but the child's own lines are relayed
        // separately, hence the waiting checks.
        EXPECT_TRUE(log.WaitFor("Starting server: " + (dir / "vantu-server") + " " + expected_args));
        EXPECT_TRUE(log.WaitFor("vantu 1> args: " + expected_args));
        EXPECT_TRUE(log.WaitFor("vantu 1> VANTU_PORT:" + std::to_string(port)));
        EXPECT_TRUE(log.WaitFor("vantu 2> fake started"));
        EXPECT_EQ(log.Count("Starting server:"), 1u);
    }
}

// With no program directory the program is taken from beside the running
// executable, never from the search path.
TEST(VantuClientStart, NoProgramDirectoryMeansBesideTheExecutable) {
    // A working fake on the search path serves as bait: if the client consulted PATH, Ping would
    // succeed and the test would fail.
    FakeDir on_path;
    ScopedEnv path("PATH", on_path.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    const std::string beside = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // The test needs this place to be empty; a program found there would be started.
    ASSERT_FALSE(std::filesystem::exists(beside + "/vantu-server"));

    LogCapture log;
    VantuClient client(TestOptions("", log));
    try {
        client.Ping();
        ADD_FAILURE() << "Ping succeeded";
    } catch (const VantuConnectError& e) {
        // The port is 0 because StartProcess clears it before spawning and both attempts fail at
        // the spawn.
        EXPECT_STREQ(e.what(), ("cannot connect to server at port 0: cannot start " + beside +
                                "/vantu-server: No such file or directory")
                                   .c_str());
        EXPECT_EQ(e.port(), 0);
        // The original exception survives inside the connect error, so a caller can tell a failed
        // start from a failed dial.
        EXPECT_THROW(std::rethrow_exception(e.cause()), VantuStartError);
    }
    // One start and exactly one restart.
    EXPECT_EQ(log.Count("Starting server: " + beside + "/vantu-server -t 30"), 2u);
}

TEST(VantuClientStart, ProcessEndingBeforeItsPortFailsAfterOneRestart) {
    FakeDir dir;
    // Set before the first call, since that call is what starts the child.
    ScopedEnv exit_early("FAKE_VANTU_EXIT", "1");
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    testsupport::expect_error_exact<VantuConnectError>(
        [&] { client.Ping(); },
        "cannot connect to server at port 0: vantu-server ended its output before announcing its port");
    EXPECT_EQ(log.Count("Starting server:"), 2u);
    EXPECT_EQ(log.Count("vantu 1> exiting"), 2u);
    EXPECT_FALSE(client.ProcessId());
}

// Lines longer than the relay's limit are passed on in pieces; the relay goes
// on draining, so a child writing them never blocks on a full pipe.
TEST(VantuClientStart, LongOutputLinesKeepTheRelayDraining) {
    // 102400 bytes exceed both the 65536-byte line limit and the usual capacity of a Linux pipe.
    // Were the relay to stop at an overlong line, the child would block while writing and the
    // pings would run into their deadline.
    FakeDir dir;
    ScopedEnv before_port("FAKE_VANTU_LONG_LINE", "102400");
    ScopedEnv on_ping("FAKE_VANTU_PING_OUTPUT", "102400");
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    for (int i = 0; i < 3; ++i) {
        client.Ping();
    }
    EXPECT_TRUE(log.WaitFor("vantu 1> " + std::string(65536, 'x')));
    // The remainder after one full piece: 102400 - 65536 = 36864 bytes.
    EXPECT_TRUE(log.WaitFor("vantu 1> " + std::string(102400 - 65536, 'x')));
    // The port is still recognised although an overlong line came before it.
    EXPECT_TRUE(log.WaitFor("vantu 1> VANTU_PORT:" + std::to_string(client.Port())));
    EXPECT_EQ(log.Count("Starting server:"), 1u);
}

TEST(VantuClientRestart, KilledChildIsReplacedByTheNextCall) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    client.Ping();
    const pid_t first = *client.ProcessId();
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    // The client may find that the child has exited or fail to dial it. Both lead to the same
    // single restart, hence two starts in total.
    client.Ping();
    const pid_t second = *client.ProcessId();
    EXPECT_NE(second, first);
    EXPECT_TRUE(Alive(second));
    EXPECT_EQ(log.Count("Starting server:"), 2u);
    EXPECT_TRUE(log.WaitFor("vantu 1> VANTU_PORT:" + std::to_string(client.Port())));
}

// A live process that no longer accepts connections fails the dial; it is
// killed and replaced.
TEST(VantuClientRestart, UnreachableLiveChildIsKilledAndReplaced) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    EXPECT_EQ(client.SayHello("stop-listening"), "Hello stop-listening");
    const pid_t first = *client.ProcessId();
    // Without this wait the next dial could still reach the old listener, and no restart would
    // take place.
    WaitUntilRefused(client.Port()); // the fake closes its listener meanwhile

    client.Ping();
    EXPECT_NE(*client.ProcessId(), first);
    // Holds only if the old child was both killed and reaped when it was replaced.
    EXPECT_FALSE(Alive(first));
    EXPECT_EQ(log.Count("Starting server:"), 2u);
}

TEST(VantuClientCalls, AnalyzeResultsFailuresAndCancellation) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));

    // The fake derives its answer from the selected cells. For 4, 1, 2 the first projection has
    // the shape 2 by 3: one row with the cells and one with their negatives, which shows that the
    // order of the selection is kept.
    vantu::AnalysisRequest request;
    for (const std::uint32_t cell : {4u, 1u, 2u}) {
        request.mutable_matrixpointer()->add_cellselection(cell);
    }
    request.mutable_analysisplots()->set_generatetsne(true);
    request.mutable_analysisplots()->set_generatespatial(true);
    const std::optional<vantu::AnalysisResults> results = client.Analyze(request);
    ASSERT_TRUE(results);
    EXPECT_EQ(std::vector<int>(results->clusteringresult().begin(), results->clusteringresult().end()),
              (std::vector<int>{1, 1, 2}));
    ASSERT_EQ(results->projections_size(), 2);
    const vantu::AnalysisProjection& tsne = results->projections(0);
    EXPECT_EQ(tsne.embeddingtype(), vantu::AnalysisEmbeddingType_TSNE);
    EXPECT_EQ(std::vector<std::uint64_t>(tsne.shape().begin(), tsne.shape().end()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(std::vector<double>(tsne.data().begin(), tsne.data().end()), (std::vector<double>{4, 1, 2, -4, -1, -2}));
    EXPECT_EQ(results->projections(1).embeddingtype(), vantu::AnalysisEmbeddingType_Spatial);

    // One answer of 12.8 MB: more than the 10 MiB a default client accepts.
    request.mutable_matrixpointer()->set_nimbalfilename("big:800000");
    const std::optional<vantu::AnalysisResults> big = client.Analyze(request);
    ASSERT_TRUE(big);
    // 800000 points with two coordinates each make 1600000 doubles, at 8 bytes each 12.8 million
    // bytes.
    EXPECT_EQ(big->projections(0).data_size(), 1600000);

    request.mutable_matrixpointer()->set_nimbalfilename("canceled");
    // The server's call failed, yet the client returns an empty result and throws nothing.
    EXPECT_FALSE(client.Analyze(request));

    request.mutable_matrixpointer()->set_nimbalfilename("fail");
    try {
        client.Analyze(request);
        ADD_FAILURE() << "Analyze succeeded";
    } catch (const VantuRpcError& e) {
        EXPECT_STREQ(e.what(), "rpc error: code = Unknown desc = analysis failed: bad matrix");
        // details() holds the server's text alone, without the "rpc error" prefix that what()
        // carries.
        EXPECT_EQ(e.details(), "analysis failed: bad matrix");
        EXPECT_EQ(e.code(), grpc::StatusCode::UNKNOWN);
    }
}

TEST(VantuClientCalls, CancelSucceedsOnlyOnACanceledFailure) {
    struct Case {
        std::optional<std::string> reply;
        bool succeeds;
    };
    // Without a value the fake gives its normal cancel answer, a "canceled" failure. "ok" makes
    // the call succeed and "fail" makes it fail with another text; both must give the same fixed
    // error, not the server's own message.
    for (const Case& c : {Case{std::nullopt, true}, Case{"ok", false}, Case{"fail", false}}) {
        SCOPED_TRACE(c.reply.value_or("canceled"));
        FakeDir dir;
        ScopedEnv reply("FAKE_VANTU_CANCEL", c.reply);
        LogCapture log;
        VantuClient client(TestOptions(dir.path(), log));
        // A window without a process gets one, which is sent the request.
        if (c.succeeds) {
            EXPECT_NO_THROW(client.Cancel());
        } else {
            testsupport::expect_error_exact<VantuError>([&] { client.Cancel(); }, "invalid cancellation response");
        }
        EXPECT_TRUE(client.ProcessId());
    }
}

// A cancel runs beside the analysis it stops; the analysis then answers
// neither results nor error.
TEST(VantuClientCalls, CancelStopsARunningAnalysis) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename("wait-for-cancel");
    auto analysis = std::async(std::launch::async, [&] { return client.Analyze(request); });
    // Cancelling before the server has begun the analysis would find nothing to stop, so the test
    // waits for the fake to say that it is waiting.
    ASSERT_TRUE(log.WaitFor("vantu 1> analysis waiting for cancel"));
    client.Cancel();
    EXPECT_FALSE(analysis.get());
}

// Calls of one window run on their own connections, outside the client's
// lock: a ping is answered while an analysis is still running.
TEST(VantuClientCalls, CallsOfOneWindowRunAtTheSameTime) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    client.Ping();
    vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename("sleep:1500");
    auto analysis = std::async(std::launch::async, [&] { return client.Analyze(request); });
    ASSERT_TRUE(log.WaitFor("vantu 1> analysis sleeping"));
    client.Ping();
    // A zero wait just asks whether the analysis is done. If calls were made under the client's
    // lock, the ping could not have returned before the analysis, and the future would be ready
    // here.
    EXPECT_EQ(analysis.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(analysis.get());
}

TEST(VantuClientCalls, DiffExpJoinsChunksAndReportsBadAnswers) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    vantu::DiffExpRequest request;

    // About 25 MB, streamed in chunks of at most 4 MiB.
    request.set_clustername("features:650000");
    const vantu::DiffExpResponse expected = testing::FakeDiffExpResponse(650000, 1);
    // Makes sure that the data really spans several chunks: 25000000 bytes at no more than 4194304
    // per chunk need at least six.
    ASSERT_GT(expected.ByteSizeLong(), 25000000u);
    const vantu::DiffExpResponse joined = client.ComputeDiffExp(request);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 25 MB.
    EXPECT_TRUE(joined.SerializeAsString() == expected.SerializeAsString());

    // An answer without any bytes is valid and decodes to an empty response.
    request.set_clustername("none");
    EXPECT_EQ(client.ComputeDiffExp(request).ByteSizeLong(), 0u);

    request.set_clustername("garbage");
    testsupport::expect_error_exact<VantuError>([&] { client.ComputeDiffExp(request); },
                                                "invalid wire-format data in a 4-byte DiffExpResponse");
    // No waiting is needed, because the client logs this line before it throws.
    EXPECT_EQ(log.Count("Failed to parse DiffExpResponse: invalid wire-format data in a 4-byte DiffExpResponse"), 1u);

    // This failure comes from the status of the stream, so it is reported as an RPC error and not
    // as a decoding error.
    request.set_clustername("fail");
    testsupport::expect_error_exact<VantuRpcError>([&] { client.ComputeDiffExp(request); },
                                                   "rpc error: code = Unknown desc = diffexp failed");
}

TEST(VantuClientCalls, SayHelloAndRegisterImages) {
    FakeDir dir;
    LogCapture log;
    VantuClient client(TestOptions(dir.path(), log));
    EXPECT_EQ(client.SayHello("foo"), "Hello foo");

    vantu::RegisterImagesReq request;
    for (int i = 0; i < 9; ++i) {
        request.add_transform(i);
    }
    request.set_fixedimage("bad");
    const vantu::RegisterImagesResp response = client.RegisterImages(request);
    EXPECT_EQ(std::vector<double>(response.transform().begin(), response.transform().end()),
              (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(response.metric(), 0.25);
    // An error number inside the answer is ordinary data to the client; RegisterImages throws when
    // the call fails, not when this field is set.
    EXPECT_EQ(response.error(), 7);
}

/// Registry settings: the heartbeat period and the log capture.
VantuClientOptions RegistryDefaults(LogCapture& log, std::chrono::milliseconds heartbeat) {
    VantuClientOptions defaults;
    defaults.heartbeatInterval = heartbeat;
    defaults.log = log.Sink();
    return defaults;
}

/// Waits until the heartbeat has started a process for every client.
bool WaitForProcesses(const std::vector<std::shared_ptr<VantuClient>>& clients) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto started = [&] {
        // ProcessId waits while a start is in progress, so one round of polling can take longer
        // than the 20 ms pause.
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->ProcessId().has_value(); });
    };
    while (!started() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return started();
}

TEST(VantuRegistryTest, OneClientAndOneProcessPerCallerId) {
    FakeDir dir;
    ScopedEnv path("VANTU_PATH", dir.path());
    LogCapture log;
    // The first ping comes one interval after creation, so 100 ms leaves room to check below that
    // creating a client starts no process.
    VantuRegistry registry(RegistryDefaults(log, 100ms));

    const std::shared_ptr<VantuClient> three = registry.Get(3);
    const std::shared_ptr<VantuClient> four = registry.Get(4);
    EXPECT_EQ(registry.Get(3), three);
    EXPECT_NE(three, four);
    // No process at creation; the heartbeat starts one.
    EXPECT_FALSE(three->ProcessId());

    ASSERT_TRUE(WaitForProcesses({three, four}));
    EXPECT_NE(*three->ProcessId(), *four->ProcessId());
    EXPECT_TRUE(Alive(*three->ProcessId()));
    EXPECT_TRUE(Alive(*four->ProcessId()));
    EXPECT_NE(three->Port(), four->Port());
    // Two starts for two clients: the repeated Get(3) and the later pings added none.
    EXPECT_EQ(log.Count("Starting server: " + (dir / "vantu-server") + " -t 30"), 2u);
}

TEST(VantuRegistryTest, KeepsTheMostRecentWindowsAndEndsTheEvictedOnesProcesses) {
    FakeDir dir;
    ScopedEnv path("VANTU_PATH", dir.path());
    LogCapture log;
    // At most two windows are kept, so a third one forces an eviction.
    VantuRegistry registry(RegistryDefaults(log, 50ms), 2);

    // The greeting and registration clients are not windows: never evicted.
    const std::weak_ptr<VantuClient> greeting = registry.Get(-1);
    const std::weak_ptr<VantuClient> registration = registry.Get(0);
    std::weak_ptr<VantuClient> first = registry.Get(101);
    pid_t first_process = 0;
    {
        // These strong pointers live just for this block; afterwards both windows are idle and may
        // be evicted.
        const auto one = first.lock();
        const auto two = registry.Get(102);
        ASSERT_TRUE(WaitForProcesses({one, two}));
        // Noted now, because the client that knows the process id will be gone when the id is
        // checked.
        first_process = *one->ProcessId();
    }
    std::weak_ptr<VantuClient> second = registry.Get(102);
    registry.Get(101); // 102 is now the least recently used
    {
        // 102 is held by a request: the least recently used idle window
        // (101) is evicted instead.
        const auto busy = second.lock();
        ASSERT_TRUE(busy);
        // The third window exceeds the bound of two. By age 102 would go, but busy holds it, so
        // 101 goes although it was used more recently.
        registry.Get(103);
        EXPECT_TRUE(first.expired());
        EXPECT_EQ(registry.Get(102), busy);
    }
    // The evicted window's heartbeat stopped and its process ended.
    EXPECT_FALSE(Alive(first_process));
    // More windows than the bound, one at a time: at most two live clients.
    std::vector<std::weak_ptr<VantuClient>> windows;
    for (std::int64_t id = 104; id < 110; ++id) {
        // The pointer returned by Get is released at the end of the statement, so each window is
        // idle when the next one arrives. Of the six ids 104 to 109, two clients remain alive.
        windows.push_back(registry.Get(id));
    }
    EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const auto& w) { return !w.expired(); }), 2);
    EXPECT_FALSE(greeting.expired());
    EXPECT_FALSE(registration.expired());
}

TEST(VantuRegistryTest, HeartbeatFailuresAreLogged) {
    testsupport::TempDir empty;
    ScopedEnv path("VANTU_PATH", empty.path().string());
    LogCapture log;
    VantuRegistry registry(RegistryDefaults(log, 50ms));
    // The returned pointer is dropped, but the registry keeps the client alive and its heartbeat
    // running.
    registry.Get(-1);
    // The expected line nests three messages: the heartbeat's own prefix, the connect error with
    // port 0, and the failed start that caused it.
    EXPECT_TRUE(log.WaitFor("failed to ping vantu-server: cannot connect to server at port 0: cannot start " +
                            (empty / "vantu-server").string() + ": No such file or directory"));
}

} // namespace
} // namespace server::vantuproto
