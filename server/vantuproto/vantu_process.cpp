#include "server/vantuproto/vantu_process.h"

#include "server/vantuproto/output_relay.h"
#include "server/vantuproto/vantu_errors.h"

#include "peltakit/util/sys/io_error.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace server::vantuproto {
namespace sys = peltakit::util::sys;

std::unique_ptr<VantuProcess> VantuProcess::Spawn(const std::string& program, const std::vector<std::string>& args,
                                                  LogSink log) {
    sys::SpawnOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_stream.target = sys::StreamTarget::kPipe;
    options.stderr_stream.target = sys::StreamTarget::kPipe;
    try {
        sys::Pipe stop = sys::MakePipe();
        sys::Subprocess child = sys::Subprocess::Spawn(options);
        // The constructor is private, out of make_unique's reach.
        return std::unique_ptr<VantuProcess>(new VantuProcess(std::move(child), std::move(stop), std::move(log)));
    } catch (const sys::IoError& e) {
        throw VantuStartError(e.what());
    }
}

VantuProcess::VantuProcess(sys::Subprocess child, sys::Pipe stop, LogSink log)
    : my_child(std::move(child)), my_pid(my_child.Pid()), my_stop(std::move(stop)), my_log(std::move(log)) {
    my_stdout_relay = std::thread([this] { RelayStdout(); });
    my_stderr_relay = std::thread([this] { RelayStderr(); });
}

VantuProcess::~VantuProcess() {
    Kill();
    my_stop.write.Close();
    my_stdout_relay.join();
    my_stderr_relay.join();
}

std::optional<int> VantuProcess::WaitForPort() {
    std::unique_lock<std::mutex> lock(my_lock);
    my_port_ready.wait(lock, [this] { return my_port.has_value() || my_stdout_ended; });
    return my_port;
}

void VantuProcess::Kill() noexcept {
    std::lock_guard<std::mutex> guard(my_lock);
    my_child.Signal(SIGKILL);
}

void VantuProcess::ReadLines(int fd, const std::function<void(std::string_view)>& on_line) {
    LineSplitter splitter;
    std::array<char, 65536> buffer;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{my_stop.read.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Output is read before the stop request is looked at, so what a
        // killed process wrote last still reaches the log.
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                splitter.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
    }
    splitter.Finish(on_line);
}

void VantuProcess::RelayStdout() {
    ReadLines(my_child.Stdout().get(), [this](std::string_view line) {
        if (!line.empty()) {
            my_log(fmt::format("vantu 1> {}\n", line));
        }
        if (const std::optional<int> port = ParsePortLine(line)) {
            std::lock_guard<std::mutex> guard(my_lock);
            if (!my_port) {
                my_port = port;
                my_port_ready.notify_all();
            }
        }
    });
    {
        std::lock_guard<std::mutex> guard(my_lock);
        my_stdout_ended = true;
        my_port_ready.notify_all();
    }
    Reap();
}

void VantuProcess::RelayStderr() {
    ReadLines(my_child.Stderr().get(), [this](std::string_view line) {
        if (!line.empty()) {
            my_log(fmt::format("vantu 2> {}\n", line));
        }
    });
}

void VantuProcess::Reap() {
    // Wait without reaping first: the process id stays ours (a zombie) until
    // the lock is taken, so Kill never signals a recycled id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(my_pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            break;
        }
    }
    my_exited = true;
    std::lock_guard<std::mutex> guard(my_lock);
    try {
        my_child.Wait();
    } catch (const sys::IoError&) {
        // Not our child any more (it cannot be): nothing is left to reap.
    }
}

} // namespace server::vantuproto
