// Starts the real programs on 127.0.0.1 with PORT=0, reads the announced
// port and talks HTTP to them: peltaserver itself, and peltaserver with the
// extra "/test/" routes (PELTASERVER_TEST_ROUTES) for the error layer,
// request bodies, slow requests and descriptor flags.
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

// ServerProcess reads the runner's variables from here and passes them on, changed as the test
// asks.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Programs of the build: $PELTA_BUILD_BIN (set by ctest), else bin beside tests.
std::string BuildBin() {
    const char* bin = std::getenv("PELTA_BUILD_BIN");
    // An empty variable counts as unset, so the fallback below applies.
    if (bin != nullptr && *bin != '\0') {
        return bin;
    }
    // The link names the test program itself: /b/tests/t gives /b after two steps up, and so
    // /b/bin.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

std::string PeltaServer() { return BuildBin() + "/peltaserver"; }
// This is the full path of the program; some tests take its folder as the place where relative
// paths should end up.
std::string TestRoutesServer() { return PELTASERVER_TEST_ROUTES; }

/// Collects what a pipe delivers, on a thread of its own.
class PipeReader {
public:
    // Takes over `fd`, which Run closes at the end of the pipe. The thread starts while the object
    // is still being built, so the members Run uses must be declared before my_thread.
    explicit PipeReader(int fd) : my_thread([this, fd] { Run(fd); }) {}
    // Blocks until the pipe ends, so the writing process has to be gone by then; ~ServerProcess
    // kills it before its readers are destroyed.
    ~PipeReader() { my_thread.join(); }

    // Hands out a copy made under the lock, since Run may append at the same moment. The text is
    // complete once the pipe has ended.
    std::string Text() const {
        std::lock_guard<std::mutex> lock(my_mutex);
        return my_text;
    }
    /// Waits until the text holds `needle` (true) or the pipe ends or time runs out.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(my_mutex);
        // The wait also stops when the pipe ends, so that a program that dies silently does not
        // cost the whole limit. The second search, still under the lock, tells "found" from "ended
        // without it".
        return my_changed.wait_for(lock, limit, [&] { return my_text.find(needle) != std::string::npos || my_done; }) &&
               my_text.find(needle) != std::string::npos;
    }
    void WaitForEnd() {
        // Has no time limit: call it when the writing process is known to have ended.
        std::unique_lock<std::mutex> lock(my_mutex);
        my_changed.wait(lock, [&] { return my_done; });
    }

private:
    void Run(int fd) {
        char buffer[4096];
        for (;;) {
            // The read happens without the lock; otherwise a silent server would block Text() and
            // WaitFor().
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> lock(my_mutex);
            // Zero is the end of the pipe and a negative count an error; both finish the text and
            // must wake the waiters.
            if (n <= 0) {
                my_done = true;
                my_changed.notify_all();
                break;
            }
            my_text.append(buffer, static_cast<std::size_t>(n));
            my_changed.notify_all();
        }
        ::close(fd);
    }

    mutable std::mutex my_mutex;
    std::condition_variable my_changed;
    std::string my_text;
    bool my_done = false;
    // Must stay the last member: the thread uses the mutex, the condition, the text and my_done as
    // soon as it starts.
    std::thread my_thread;
};

// The tests fill this by position, so the order of the fields matters. `args` does not include the
// program name.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    /// Variables to set; a value of std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Empty leaves the child in the runner's own folder.
    std::string working_dir;
};

/// One started server process; killed and reaped when it goes out of scope.
class ServerProcess {
public:
    explicit ServerProcess(const Launch& launch) {
        std::map<std::string, std::string> env;
        // The child starts from the runner's environment. PELTA_SIGNING_KEY in particular has to
        // come from there, because the server refuses to start without it and most tests do not
        // set it. The map keeps one value per name, so later settings replace inherited ones.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Splits at the first '=', since a value may contain more of them: "A=b=c" becomes A
            // with "b=c".
            const auto eq = entry.find('=');
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // Values from the developer's shell would change the port or the pages under test. They go
        // before launch.env is applied, so that a test can still set them.
        env.erase("PORT");
        env.erase("WEB_ROOT");
        env.erase("DEBUG_ROOT");
        for (const auto& [name, value] : launch.env) {
            if (value) {
                env[name] = *value;
            } else {
                env.erase(name);
            }
        }
        namespace sys = peltakit::util::sys;
        sys::SpawnOptions options;
        // The program path doubles as argv[0]; the arguments of the test follow it.
        options.argv = {launch.program};
        options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
        // The optional list must exist before the loop appends to it.
        options.environment.emplace();
        for (const auto& [name, value] : env) {
            options.environment->push_back(name + "=" + value);
        }
        // Both output streams are pipes; whatever else the test runner has
        // open stays out of the server.
        options.stdout_stream.target = sys::StreamTarget::kPipe;
        options.stderr_stream.target = sys::StreamTarget::kPipe;
        // The working directory changes only in the child.
        if (!launch.working_dir.empty()) {
            options.working_directory = launch.working_dir;
        }
        try {
            my_server = sys::Subprocess::Spawn(options);
        } catch (const sys::IoError& e) {
            // Records the failure but lets construction finish. OutputOf then supplies ended pipes
            // and Wait reports an end at once, so the rest of the test runs out quickly instead of
            // hanging.
            ADD_FAILURE() << e.what();
        }
        // Both pipes are read from the start; a server writing more than a pipe holds would
        // otherwise block.
        my_stdout = std::make_unique<PipeReader>(OutputOf(my_server.Stdout()));
        my_stderr = std::make_unique<PipeReader>(OutputOf(my_server.Stderr()));
    }

    ~ServerProcess() {
        // A known status means the process is already reaped and its number may belong to another
        // process, so no signal is sent then.
        if (my_server.Pid() > 0 && !my_status) {
            my_server.Signal(SIGKILL);
            // Reaps the child and lets both readers reach the end of their pipes before their
            // destructors join.
            Wait(5s);
        }
    }

    /// The port of the "PORT %d" line, or -1 when none came.
    int Port() {
        // Any complete first line ends this wait, and so does the end of the program; the pattern
        // below then decides whether it is the announcement.
        if (!my_stdout->WaitFor("\n")) {
            return -1;
        }
        static const std::regex line("^PORT ([0-9]+)\n");
        std::smatch m;
        // The match refers into this string, so it needs a name and must outlive the use of `m`.
        // "PORT 41233\n" yields 41233.
        const std::string text = my_stdout->Text();
        return std::regex_search(text, m, line) ? std::stoi(m[1]) : -1;
    }

    void Signal(int signal) { my_server.Signal(signal); }

    /// The exit status, or std::nullopt when the process still runs after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        // Polls every 5 ms and keeps the result in my_status, so later calls return the same
        // status without waiting again. The time is checked after a try, so even a zero limit
        // looks once.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!my_status) {
            // A process that could not be started counts as ended with status 0; its failure is
            // already recorded by the constructor.
            const std::optional<int> ended = my_server.Pid() > 0 ? my_server.TryWait() : std::optional<int>(0);
            if (ended) {
                const int status = *ended;
                // Death by a signal is reported the way shells do it: SIGKILL, signal 9, gives
                // 137, while a plain exit code 1 stays 1.
                my_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // After a successful Wait the output is complete, which lets the tests compare
                // whole texts and check that something was not written.
                my_stdout->WaitForEnd();
                my_stderr->WaitForEnd();
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
        return my_status;
    }

    PipeReader& Out() { return *my_stdout; }
    PipeReader& Err() { return *my_stderr; }

private:
    /// The read end of a child's output pipe, handed to a PipeReader that
    /// closes it; an already ended pipe when the child could not be started.
    static int OutputOf(peltakit::util::sys::UniqueFd& end) {
        // Release gives up ownership, so that the descriptor is closed once, by the reader.
        if (end.ok()) {
            return end.Release();
        }
        // The write end goes when this local pipe leaves scope, so the reader meets the end of
        // file on its first read.
        peltakit::util::sys::Pipe ended = peltakit::util::sys::MakePipe();
        return ended.read.Release();
    }

    peltakit::util::sys::Subprocess my_server;
    // Empty until the process has been reaped; it guards both against a second wait and against a
    // late signal.
    std::optional<int> my_status;
    std::unique_ptr<PipeReader> my_stdout;
    std::unique_ptr<PipeReader> my_stderr;
};

/// A started server that answers, with a client bound to its port.
struct RunningServer {
    explicit RunningServer(Launch launch) : process(launch) {
        // Waiting for the announcement first means that the client has a real port to connect to.
        port = process.Port();
        // Does not stop the test, as a fatal assertion cannot be used in a constructor. The
        // server's error text goes into the message to show why it did not start.
        EXPECT_GT(port, 0) << process.Err().Text();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        // Leaves ample room for the slow test routes, which sleep up to 5 seconds.
        client->set_read_timeout(30, 0);
        // Request targets go out exactly as the tests write them.
        client->set_url_encode(false);
    }
    // Declared before the client, so it is destroyed after it: the client is gone when the server
    // is killed.
    ServerProcess process;
    int port = -1;
    std::unique_ptr<httplib::Client> client;
};

// Binds to port 0, for which the kernel picks a free port, reads the choice back and closes the
// socket so that the server can bind the same number. Returns -1 when either step fails.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname overwrites `address` with the port the kernel chose, so it has to follow a
    // successful bind.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : -1;
}

std::string Shell(const std::string& command) { return testsupport::RunCommand(command); }

// Counts the lines that are complete access log entries, such as one ending in "GET /nimbal
// HTTP/1.1" 200 11, where 11 is the body size. Other output, like the PORT line, does not match
// and is passed over.
std::size_t CountLogLines(const std::string& out) {
    static const std::regex clf(
        R"(^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} [-+][0-9]{4}\] "[A-Z]+ [^ ]+ HTTP/1\.[01]" [0-9]{3} [0-9]+$)");
    std::istringstream lines(out);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, clf)) {
            ++count;
        }
    }
    return count;
}

TEST(PeltaServer, AnnouncesItsPortServesAndStopsOnSigterm) {
    RunningServer server(Launch{PeltaServer(), {}, {}, ""});
    ASSERT_GT(server.port, 0);
    // rfind with position 0 tests for a prefix: the announcement must be the very first output.
    EXPECT_EQ(server.process.Out().Text().rfind("PORT " + std::to_string(server.port) + "\n", 0), 0u);
    EXPECT_TRUE(server.process.Err().WaitFor("Pelta Server 6.3.0\n"));

    const auto answer = server.client->Get("/nimbal");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "This works!");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
    // 11 is the length of "This works!". The line may reach the pipe later than the answer reaches
    // the client, hence the wait.
    EXPECT_TRUE(server.process.Out().WaitFor("\"GET /nimbal HTTP/1.1\" 200 11\n"));

    const auto start = std::chrono::steady_clock::now();
    server.process.Signal(SIGTERM);
    EXPECT_EQ(server.process.Wait(5s), std::optional<int>(0));
    // The 5 seconds above guard against a hang; with no request in progress, the stop itself has
    // to take less than 2.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PeltaServer, PortSetting) {
    const int port = FreePort();
    {
        ServerProcess fixed(Launch{PeltaServer(), {}, {{"PORT", std::to_string(port)}}, ""});
        EXPECT_EQ(fixed.Port(), port);
        // SIGINT must stop the server as cleanly as SIGTERM does.
        fixed.Signal(SIGINT);
        EXPECT_EQ(fixed.Wait(5s), std::optional<int>(0));
    }
    // Not a number, above 65535, and negative. ServerProcess is used directly, because
    // RunningServer would report the missing port as a failure.
    for (const char* bad : {"abc", "70000", "-1"}) {
        SCOPED_TRACE(bad);
        ServerProcess refused(Launch{PeltaServer(), {}, {{"PORT", bad}}, ""});
        const auto status = refused.Wait(5s);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        // A refused port must not be announced; the reason goes to the error stream.
        EXPECT_EQ(refused.Out().Text(), "");
        EXPECT_NE(refused.Err().Text().find("listen tcp 127.0.0.1:"), std::string::npos);
    }
}

TEST(PeltaServer, MalformedSigningKeyStopsStartUp) {
    // Proper hexadecimal digits but 4 of them instead of 64, so the length is what gets refused.
    ServerProcess process(Launch{PeltaServer(), {}, {{"PELTA_SIGNING_KEY", "00ff"}}, ""});
    EXPECT_EQ(process.Wait(5s), std::optional<int>(1));
    EXPECT_EQ(process.Out().Text(), "");
    const std::string err = process.Err().Text();
    EXPECT_NE(err.find("PELTA_SIGNING_KEY must be 64 hexadecimal digits"), std::string::npos) << err;
    // The message must not repeat the value of the key.
    EXPECT_EQ(err.find("00ff"), std::string::npos);
}

TEST(PeltaServer, UnsetSigningKeyStopsStartUp) {
    // No built-in key: start-up names the variable and serves nothing.
    ServerProcess process(Launch{PeltaServer(), {}, {{"PELTA_SIGNING_KEY", std::nullopt}}, ""});
    EXPECT_EQ(process.Wait(5s), std::optional<int>(1));
    EXPECT_EQ(process.Out().Text(), "");
    const std::string err = process.Err().Text();
    EXPECT_NE(err.find("PELTA_SIGNING_KEY is not set"), std::string::npos) << err;
    EXPECT_EQ(err.find("PORT"), std::string::npos) << err;
}

TEST(PeltaServer, ListensOnLoopbackOnly) {
    RunningServer server(Launch{PeltaServer(), {}, {}, ""});
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0);
    int tried = 0;
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        // Interfaces without an address have a null pointer here, and this test covers IPv4
        // addresses.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        // Works on a copy, so that setting the port does not change the system's list.
        sockaddr_in address = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        address.sin_port = htons(static_cast<std::uint16_t>(server.port));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The server must not be reachable through this machine's other addresses, even from the
        // machine itself.
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ++tried;
    }
    ::freeifaddrs(interfaces);
    // Without another address nothing was checked, so the test is reported as skipped rather than
    // passed.
    if (tried == 0) {
        GTEST_SKIP() << "no interface besides loopback";
    }
}

TEST(PeltaServer, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    // Requested output belongs on stdout with status 0, the usage text after a bad option on
    // stderr with status 1; both streams are compared whole.
    const Case cases[] = {
        {{"--version"}, 0, "6.3.0\n", ""},
        {{"--bogus"}, 1, "", "Usage:\n    peltaserver [options]\n    peltaserver -h | --help | --version\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ServerProcess process(Launch{PeltaServer(), c.args, {}, ""});
        EXPECT_EQ(process.Wait(5s), std::optional<int>(c.status));
        EXPECT_EQ(process.Out().Text(), c.out);
        EXPECT_EQ(process.Err().Text(), c.err);
    }
    ServerProcess help(Launch{PeltaServer(), {"-h"}, {}, ""});
    EXPECT_EQ(help.Wait(5s), std::optional<int>(0));
    EXPECT_EQ(help.Out().Text().rfind("peltaserver: Single Cell Swiss Army Knife\n\nUsage:\n", 0), 0u);
}

TEST(PeltaServer, RouterAnswersAndRequestLog) {
    RunningServer server(Launch{PeltaServer(), {}, {}, ""});
    httplib::Client& client = *server.client;

    // The "." segment is cleaned away by a redirect that must keep the query. The client does not
    // follow redirects by default, so the 301 itself is seen.
    const auto moved = client.Get("/nimbal/./load?Path=x.nimbal&n=1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->get_header_value("Location"), "/nimbal/load?Path=x.nimbal&n=1");

    // The trailing slash makes this another path than /nimbal, one without a route.
    const auto missing = client.Get("/nimbal/");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");

    // The path exists for POST, so a GET gets 405 instead of 404.
    const auto wrong_method = client.Get("/bugreport");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(wrong_method->body, "");

    const auto ok = client.Get("/trevik");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "This works!");
    // Ranges and compression do not apply to the server's answers.
    const auto ranged = client.Get("/trevik", {{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 200);
    EXPECT_EQ(ranged->body, "This works!");

    // The log is counted after the exit, because Wait returns once the output is complete.
    server.process.Signal(SIGTERM);
    ASSERT_EQ(server.process.Wait(5s), std::optional<int>(0));
    // Only the two answered test routes were logged, not 301, 404 or 405.
    EXPECT_EQ(CountLogLines(server.process.Out().Text()), 2u) << server.process.Out().Text();
}

TEST(PeltaServer, HostHeaderMustBeLoopback) {
    RunningServer server(Launch{PeltaServer(), {}, {}, ""});
    // The connection comes over loopback in each case, so the Host header alone decides. The port
    // is optional, case does not matter and IPv6 stands in brackets. 127.0.0.1.nip.example shows
    // that beginning with a loopback address is not enough.
    const std::pair<std::string, int> cases[] = {
        {"evil.example", 403},
        {"evil.example:" + std::to_string(server.port), 403},
        {"127.0.0.1.nip.example", 403},
        {"localhost:" + std::to_string(server.port), 200},
        {"LOCALHOST", 200},
        {"[::1]:" + std::to_string(server.port), 200},
        {"127.0.0.1", 200},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        // A Host given here replaces the one the client would write itself.
        const auto answer = server.client->Get("/nimbal", {{"Host", host}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
    }
}

TEST(PeltaServer, ErrorLayer) {
    RunningServer server(Launch{TestRoutesServer(), {}, {}, ""});
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* log;
    };
    // The raw strings use the delimiter j because a text like (PeltaServer)" contains the sequence
    // that would end a plain raw string. `log` is a fragment expected on stderr, which may say
    // more than the client is told.
    const Case cases[] = {
        {"/test/error?kind=8&cause=no+Path", 400, R"j({"error":"Bad Input Parameters (PeltaServer)"})j",
         "ErrorType: Bad Input Parameters (PeltaServer) ServerError: no Path"},
        {"/test/error?kind=42&cause=x", 500, R"j({"error":"Internal Server Error"})j",
         "ErrorType: Internal Server Error ServerError: x"},
        {"/test/busy", 429, R"j({"error":"another computation runs"})j",
         "MultipleDiffExpRequestsError: another computation runs"},
        {"/test/old", 415,
         R"j({"error":"This file is from version 1.0.0.  This program will only run on version 2.0.0 or later."})j",
         "This file is from version 1.0.0."},
        {"/test/sequence", 401, R"j({"error":"File format unknown."})j", "FileSequenceError: 7"},
        {"/test/partial", 400, R"j({"error":"bad range"})j", "LocationFormatError: bad range"},
        {"/test/plain", 500, "", "plain failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = server.client->Get(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        // An empty body, as for /test/plain, is not JSON, so its content type is left unchecked.
        if (*c.body != '\0') {
            EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=UTF-8");
        }
        EXPECT_TRUE(server.process.Err().WaitFor(c.log)) << server.process.Err().Text();
    }
    server.process.Signal(SIGTERM);
    ASSERT_EQ(server.process.Wait(5s), std::optional<int>(0));
    // Answers made by the error layer do not appear in the access log; the server is stopped first
    // so that a late line would be seen.
    EXPECT_EQ(CountLogLines(server.process.Out().Text()), 0u) << server.process.Out().Text();
}

TEST(PeltaServer, RequestBodiesAndForms) {
    RunningServer server(Launch{TestRoutesServer(), {}, {}, ""});
    httplib::Client& client = *server.client;

    // A form body far above cpp-httplib's own form limit, below ours (10 MiB).
    const std::string text(1 << 20, 'x');
    const auto form = client.Post("/test/echo?Path=/tmp/d.nimbal", "TEXT=" + text, "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
    const auto answer = nlohmann::json::parse(form->body);
    // The field was sent as TEXT and is counted as text, so the case of a form name does not
    // matter; Path comes from the query of the same request.
    EXPECT_EQ(answer["text_size"], text.size());
    EXPECT_EQ(answer["Path"], "/tmp/d.nimbal");

    // 10 << 20 bytes plus the 5 of "text=" is 5 bytes above the 10 MiB limit.
    const auto too_large =
        client.Post("/test/echo", "text=" + std::string(10 << 20, 'y'), "application/x-www-form-urlencoded");
    // The client must still receive an answer although its body is refused; http_stream.h takes in
    // what is still being sent before closing for this reason.
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 500);
    EXPECT_EQ(too_large->body, "");

    // Form values in a query far longer than cpp-httplib's own request-line limit.
    const std::string query_text(100000, 'q');
    // The 100000 characters go far beyond the 8192 bytes the library accepts in a request line.
    // %2F must come back decoded as a slash.
    const auto long_query = client.Get("/test/echo?text=" + query_text + "&Path=%2Ftmp%2Fq.nimbal");
    ASSERT_TRUE(long_query);
    EXPECT_EQ(long_query->status, 200);
    const auto long_answer = nlohmann::json::parse(long_query->body);
    EXPECT_EQ(long_answer["text_size"], query_text.size());
    EXPECT_EQ(long_answer["Path"], "/tmp/q.nimbal");
    // A long target without a route gets the ordinary 404, not a refusal because of its length.
    const auto long_missing = client.Get("/nimbal/none?x=" + query_text);
    ASSERT_TRUE(long_missing);
    EXPECT_EQ(long_missing->status, 404);

    const auto json = client.Post("/test/echo?Path=rel/x.nimbal", R"({"a":1})", "application/json");
    ASSERT_TRUE(json);
    const auto echoed = nlohmann::json::parse(json->body);
    // The body {"a":1} is 7 bytes long.
    EXPECT_EQ(echoed["body_size"], 7);
    // A relative Path is resolved against the folder of the program; the absolute ones above came
    // back unchanged.
    EXPECT_EQ(echoed["Path"], std::filesystem::path(TestRoutesServer()).parent_path().string() + "/rel/x.nimbal");
}

TEST(PeltaServer, TemplatesAndDebugFolder) {
    testsupport::TempDir web;
    // Each temporary stream closes at the end of its statement, so the files are complete before a
    // server reads them.
    std::ofstream(web / "app.tmpl") << "<title>{{ .Title }}</title>";
    std::ofstream(web / "debug.tmpl") << "<h1>{{.Title}}</h1>";
    testsupport::TempDir debug;
    std::ofstream(debug / "x") << "debug file";
    std::ofstream(web / "secret.txt") << "not served";
    // The two slashes after WEB_ROOT check that a path ending that way still finds the templates.
    RunningServer server(Launch{
        PeltaServer(), {}, {{"WEB_ROOT", web.path().string() + "//"}, {"DEBUG_ROOT", debug.path().string()}}, ""});
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // One app.tmpl serves both browsers, with a title that depends on the route; the tracer page
    // comes from debug.tmpl.
    const Case cases[] = {
        {"/nimbal/app", 200, "<title>Pelta Cell Browser</title>"},
        {"/trevik/app", 200, "<title>Pelta VDJ Browser</title>"},
        {"/nimbal/tracer", 200, "<h1>Debugger</h1>"},
        {"/nimbal/debug/x", 200, "debug file"},
        {"/trevik/debug/missing", 404, "404 page not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = server.client->Get(c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
    // %2e%2e is an encoded "..", sent unchanged because the client does not encode targets again.
    // The server decodes and cleans the path and answers with a redirect out of /nimbal/debug/,
    // not with the file.
    const std::string escape = "/nimbal/debug/%2e%2e/" + web.path().filename().string() + "/secret.txt";
    const auto escaped = server.client->Get(escape);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 301);
    EXPECT_EQ(escaped->get_header_value("Location"), "/nimbal/" + web.path().filename().string() + "/secret.txt");

    // A WEB_ROOT without templates does not stop start-up; the app page fails when asked for.
    // Without debug.tmpl and DEBUG_ROOT the debug routes answer 404.
    RunningServer plain(Launch{PeltaServer(), {}, {{"WEB_ROOT", (web / "none").string()}}, ""});
    const auto no_template = plain.client->Get("/nimbal/app");
    ASSERT_TRUE(no_template);
    EXPECT_EQ(no_template->status, 500);
    EXPECT_EQ(no_template->body, "template: \"app\" is undefined");
    EXPECT_EQ(plain.client->Get("/nimbal/tracer")->status, 404);
    EXPECT_EQ(plain.client->Get("/nimbal/debug/x")->status, 404);

    // The range has no end, so the template cannot be parsed. Unlike a missing template this stops
    // start-up, before a port is announced.
    std::ofstream(web / "broken.tmpl") << "{{ range .Items }}";
    ServerProcess broken(Launch{PeltaServer(), {}, {{"WEB_ROOT", web.path().string()}}, ""});
    EXPECT_EQ(broken.Wait(5s), std::optional<int>(1));
    EXPECT_EQ(broken.Out().Text(), "");
}

TEST(PeltaServer, ShutdownWaitsForRequestsThenDeletesWorkingCopies) {
    RunningServer server(Launch{TestRoutesServer(), {}, {}, ""});
    // Filled by the request thread and read after join(), so it needs no lock.
    std::optional<httplib::Result> slow;
    std::thread request([&] { slow.emplace(server.client->Get("/test/sleep?ms=1000")); });
    // Gives the request time to reach the server; about 700 ms of its sleep should remain when the
    // signal is sent.
    std::this_thread::sleep_for(300ms);
    // An idle keep-alive connection must not hold shutdown up.
    httplib::Client idle("127.0.0.1", server.port);
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/nimbal"));
    server.process.Signal(SIGTERM);
    request.join();
    ASSERT_TRUE(slow.has_value() && *slow);
    EXPECT_EQ((*slow)->status, 200);
    EXPECT_EQ((*slow)->body, "slept");
    EXPECT_EQ(server.process.Wait(5s), std::optional<int>(0));
    const std::string err = server.process.Err().Text();
    const auto done = err.find("sleep done");
    const auto cleared = err.find("working copies cleared");
    ASSERT_NE(done, std::string::npos) << err;
    ASSERT_NE(cleared, std::string::npos) << err;
    // A request in progress may still use the working copies, so they are deleted after it is
    // done.
    EXPECT_LT(done, cleared);
    // A connection attempt after shutdown is refused.
    httplib::Client late("127.0.0.1", server.port);
    EXPECT_FALSE(late.Get("/nimbal"));
}

TEST(PeltaServer, ShutdownDeadlinePassed) {
    // The test program waits 2 seconds for requests in progress.
    RunningServer server(Launch{TestRoutesServer(), {}, {}, ""});
    // Sleeps well past the 2 seconds of grace, so the deadline runs out first.
    std::thread request([&] { server.client->Get("/test/sleep?ms=5000"); });
    std::this_thread::sleep_for(300ms);
    server.process.Signal(SIGTERM);
    // Signalled after 0.3 s, the server should give up at about 2.3 s with status 1, long before
    // this limit.
    EXPECT_EQ(server.process.Wait(10s), std::optional<int>(1));
    // Skips the PORT line and compares all the rest; the message has no line break at its end.
    EXPECT_EQ(server.process.Out().Text().substr(server.process.Out().Text().find('\n') + 1),
              "Graceful server shutdown error: context deadline exceeded");
    // The thread uses `server`, so it has to end before the server object does.
    request.join();
}

TEST(PeltaServer, WorkingCopyFolderAndDescriptors) {
    const std::filesystem::path program = TestRoutesServer();
    {
        // Started through a relative path with TREVIK_DB_DIR empty: the program's folder.
        RunningServer server(
            Launch{"./" + program.filename().string(), {}, {{"TREVIK_DB_DIR", ""}}, program.parent_path().string()});
        // The line break in the searched text makes sure that the folder ends there and is not the
        // start of a longer path.
        EXPECT_TRUE(server.process.Err().WaitFor("working copies in " + program.parent_path().string() + "\n"));
        // Nothing a child process could inherit, with a connection open.
        const auto fds = server.client->Get("/test/inheritable_fds");
        ASSERT_TRUE(fds);
        EXPECT_EQ(fds->body, "[]");
    }
    testsupport::TempDir dir;
    RunningServer server(Launch{TestRoutesServer(), {}, {{"TREVIK_DB_DIR", dir.path().string()}}, ""});
    EXPECT_TRUE(server.process.Err().WaitFor("working copies in " + dir.path().string() + "\n"));
}

TEST(PeltaServer, BugReportArchive) {
    testsupport::TempDir dir;
    std::ofstream(dir / "app.log") << "log line\n";
    // A second app.log in another folder gives two files that share a name in the archive.
    std::filesystem::create_directories(dir / "other");
    std::ofstream(dir / "other/app.log") << "second log\n";
    RunningServer server(Launch{PeltaServer(), {}, {{"TMPDIR", dir.path().string()}}, ""});
    const std::string app = (dir / "Pelta").string();
    // nothing.txt and missing.nimbal do not exist: the first must be left out without an error,
    // the second is still named in the site check.
    const nlohmann::json body = {
        {"name", "report"},
        {"paths", {(dir / "app.log").string(), (dir / "nothing.txt").string(), (dir / "other/app.log").string()}},
        {"appPath", app},
        {"peltaPath", (dir / "missing.nimbal").string()},
    };
    // The JSON is sent as text/plain, so the route must not insist on a JSON content type.
    const auto answer = server.client->Post("/bugreport", body.dump(), "text/plain");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << server.process.Err().Text();
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    const std::string archive = app + "/bugreports/report.tar.gz";
    EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"path", archive}}));
    // The uncompressed tar must not remain beside the finished archive.
    EXPECT_FALSE(std::filesystem::exists(app + "/bugreports/report.tar"));

    EXPECT_EQ(Shell("gzip -t '" + archive + "' && echo ok"), "ok\n");
    const std::string listing = Shell("tar -tzf '" + archive + "'");
    // Both files are stored under their bare names; "app.log\n" is 8 characters, so two entries
    // make 16.
    EXPECT_EQ(listing.substr(0, 16), "app.log\napp.log\n") << listing;
    // The whole listing has to match: two logs, then one site check whose middle part varies, and
    // nothing for the missing file.
    const std::regex site_check("^app\\.log\napp\\.log\nsitecheck-[^/\n]+\\.json\n$");
    EXPECT_TRUE(std::regex_match(listing, site_check)) << listing;
    // -O writes the member to stdout, and --wildcards finds it without knowing its full name.
    const std::string site = Shell("tar -xzOf '" + archive + "' --wildcards 'sitecheck-*.json'");
    const auto check = nlohmann::json::parse(site);
    EXPECT_EQ(check["pelta"]["path"], (dir / "missing.nimbal").string());
    EXPECT_EQ(check["pelta"]["peltaserverVersion"], "6.3.0");
    EXPECT_EQ(check["storageDevices"], nlohmann::json::array());
    EXPECT_TRUE(check["graphicsCards"].is_null());
    EXPECT_EQ(check["os"], "Linux");
    const std::string tar = Shell("gzip -dc '" + archive + "'");
    // A tar file consists of 512-byte blocks and ends with two blocks of zeros, which are the 1024
    // bytes compared below.
    ASSERT_EQ(tar.size() % 512, 0u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

    // From the bugreports folder this name would lead to escape.tar.gz directly under `app`, the
    // path checked below.
    const nlohmann::json escape = {{"name", "../escape"}, {"paths", nlohmann::json::array()}, {"appPath", app}};
    const auto refused = server.client->Post("/bugreport", escape.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(std::filesystem::exists(app + "/escape.tar.gz"));

    // Unparsable JSON gives 500 with an empty body, unlike the 400 for a refused name.
    const auto bad_body = server.client->Post("/bugreport", "{not json", "application/json");
    ASSERT_TRUE(bad_body);
    EXPECT_EQ(bad_body->status, 500);
    EXPECT_EQ(bad_body->body, "");
}

} // namespace
