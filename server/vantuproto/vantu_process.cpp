#include "server/vantuproto/vantu_process.h"

#include "server/vantuproto/output_relay.h"
#include "server/vantuproto/vantu_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace server::vantuproto {
namespace {

/// A descriptor closed on scope exit unless released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : my_fd(fd) {}
    Fd(Fd&& other) noexcept : my_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            my_fd = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept {
        if (my_fd >= 0) {
            ::close(my_fd);
            my_fd = -1;
        }
    }
    int get() const noexcept { return my_fd; }
    int release() noexcept {
        int fd = my_fd;
        my_fd = -1;
        return fd;
    }

private:
    int my_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe MakePipe() {
    int fds[2];
    // Close-on-exec, so that no other child started meanwhile inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw VantuStartError(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
    }
    Pipe pipe;
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
    return pipe;
}

void CheckSpawnCall(int rc, const char* what) {
    if (rc != 0) {
        throw VantuStartError(fmt::format("cannot prepare the analysis server's start ({}): {}", what,
                                          std::strerror(rc)));
    }
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { CheckSpawnCall(posix_spawn_file_actions_init(&actions), "file actions"); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { CheckSpawnCall(posix_spawnattr_init(&attributes), "attributes"); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

} // namespace

std::unique_ptr<VantuProcess> VantuProcess::Spawn(const std::string& program, const std::vector<std::string>& args,
                                                  LogSink log) {
    Pipe out = MakePipe();
    Pipe err = MakePipe();
    Pipe stop = MakePipe();

    FileActions files;
    CheckSpawnCall(posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
    // dup2 leaves the copies on 1 and 2 without close-on-exec; the originals
    // and every other descriptor of the data server are closed in the child.
    CheckSpawnCall(posix_spawn_file_actions_adddup2(&files.actions, out.write.get(), 1), "stdout");
    CheckSpawnCall(posix_spawn_file_actions_adddup2(&files.actions, err.write.get(), 2), "stderr");
    CheckSpawnCall(posix_spawn_file_actions_addclosefrom_np(&files.actions, 3), "descriptors");

    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    CheckSpawnCall(posix_spawnattr_setsigmask(&attributes.attributes, &none), "signal mask");
    CheckSpawnCall(posix_spawnattr_setsigdefault(&attributes.attributes, &all), "signal dispositions");
    CheckSpawnCall(posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                   "flags");

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (rc != 0) {
        throw VantuStartError(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
    }
    // The child holds its own copies of the write ends; ours close here so
    // that the relays see the end of each stream when the child ends.
    out.write.reset();
    err.write.reset();
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<VantuProcess>(new VantuProcess(pid, out.read.release(), err.read.release(),
                                                          stop.read.release(), stop.write.release(), std::move(log)));
}

VantuProcess::VantuProcess(pid_t pid, int out_fd, int err_fd, int stop_read, int stop_write, LogSink log)
    : my_pid(pid), my_out_fd(out_fd), my_err_fd(err_fd), my_stop_read(stop_read), my_stop_write(stop_write),
      my_log(std::move(log)) {
    my_stdout_relay = std::thread([this] { RelayStdout(); });
    my_stderr_relay = std::thread([this] { RelayStderr(); });
}

VantuProcess::~VantuProcess() {
    Kill();
    ::close(my_stop_write);
    my_stdout_relay.join();
    my_stderr_relay.join();
    ::close(my_stop_read);
    ::close(my_out_fd);
    ::close(my_err_fd);
}

std::optional<int> VantuProcess::WaitForPort() {
    std::unique_lock<std::mutex> lock(my_lock);
    my_port_ready.wait(lock, [this] { return my_port.has_value() || my_stdout_ended; });
    return my_port;
}

void VantuProcess::Kill() noexcept {
    std::lock_guard<std::mutex> guard(my_lock);
    if (!my_reaped) {
        ::kill(my_pid, SIGKILL);
    }
}

void VantuProcess::ReadLines(int fd, const std::function<void(std::string_view)>& on_line) {
    LineSplitter splitter;
    std::array<char, 65536> buffer;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{my_stop_read, POLLIN, 0}};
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
    ReadLines(my_out_fd, [this](std::string_view line) {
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
    ReadLines(my_err_fd, [this](std::string_view line) {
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
    int status = 0;
    while (::waitpid(my_pid, &status, 0) < 0 && errno == EINTR) {
    }
    my_reaped = true;
}

} // namespace server::vantuproto
