/*
 * Starts a child with posix_spawn, its output going into a pipe, reads that pipe to its end and
 * then reaps the child. The order matters: our write end must be closed before reading, or the end
 * of the output would never be seen, and the pipe is drained before the wait, since a child
 * blocked on a full pipe could not exit. Failing to start or wait throws, while a child that fails
 * by itself only shows in the status.
 */
#include "tools/common/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tools::common {

namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Both ends of a pipe, closed on destruction; close-on-exec from the start.
class Pipe {
public:
    Pipe() {
        if (::pipe2(my_fds, O_CLOEXEC) != 0) {
            throw SubprocessError(ErrnoText("pipe", errno));
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return my_fds[0]; }
    int write_end() const { return my_fds[1]; }
    void close_read() { close_fd(my_fds[0]); }
    void close_write() { close_fd(my_fds[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            // The -1 marks the end as closed, so the destructor does not close the number again
            // after close_write; by then it could belong to another file.
            fd = -1;
        }
    }
    int my_fds[2] = {-1, -1};
};

// posix_spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

int DecodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    if (WIFSIGNALED(wstatus)) {
        // A child ended by SIGKILL (9) gives 137, the way shells report it.
        return 128 + WTERMSIG(wstatus);
    }
    return 255;
}

} // namespace

SubprocessResult RunProgram(const std::vector<std::string>& argv, Capture capture) {
    if (argv.empty()) {
        throw SubprocessError("no program to run");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array must end with a null pointer; the reserve above counts it in.
    args.push_back(nullptr);

    Pipe out;
    SpawnSetup setup;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    // A signal ignored in this process would stay ignored in the child across exec, so these three
    // are put back to their default action.
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGINT);
    sigaddset(&default_signals, SIGTERM);
    ::posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    ::posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), 1);
    if (capture == Capture::StdoutAndStderr) {
        ::posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), 2);
    }

    pid_t pid = -1;
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)
                          : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    // The spawn functions return the error number instead of setting errno, so rc is what gets
    // reported.
    if (rc != 0) {
        throw SubprocessError(ErrnoText("cannot start " + argv[0], rc));
    }
    out.close_write();

    SubprocessResult result;
    char buffer[65536];
    for (;;) {
        // errno has a meaning only when read returns -1; a read interrupted by a signal is tried
        // again.
        const ssize_t n = ::read(out.read_end(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw SubprocessError(ErrnoText("waiting for " + argv[0], errno));
        }
    }
    result.status = DecodeStatus(wstatus);
    return result;
}

} // namespace tools::common
