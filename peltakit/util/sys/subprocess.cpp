/*
 * Starts child processes with posix_spawn, connects their standard streams and collects their exit
 * status and resource usage. Spawn first records the stream set-up as file actions, then the
 * signal attributes, then the argument and environment arrays, and the child applies the actions
 * in the order they were added. The returned object owns the child's id and the parent's pipe
 * ends; destroying it or assigning over it kills and reaps a child still running. The waiting
 * methods store the status once, and later calls answer from it. Failures are thrown as IoError.
 */
#include "peltakit/util/sys/subprocess.h"

#include "peltakit/util/sys/io_error.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace peltakit::util::sys {
namespace {

/// posix_spawn's two option objects, destroyed on every path.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    explicit FileActions(const std::string& program) {
        Check(posix_spawn_file_actions_init(&actions), program);
        ready = true;
    }
    ~FileActions() {
        if (ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    // The posix_spawn family returns the error number instead of setting errno, so the return code
    // goes straight into the exception.
    static void Check(int rc, const std::string& program) {
        if (rc != 0) {
            throw IoError("prepare the start of", program, rc);
        }
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ready = false;
    explicit SpawnAttributes(const std::string& program) {
        FileActions::Check(posix_spawnattr_init(&attributes), program);
        ready = true;
    }
    ~SpawnAttributes() {
        if (ready) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

/// Connects the child's descriptor `child_fd` as `stream` says; for a pipe,
/// keeps the parent's end in `parent_end`. `pipes` holds the child's ends
/// until the spawn is done.
void ConnectStream(FileActions& files, int child_fd, const ChildStream& stream, UniqueFd& parent_end,
                   std::vector<UniqueFd>& child_ends, const std::string& program) {
    const bool is_input = child_fd == STDIN_FILENO;
    switch (stream.target) {
    // With no action recorded, the child keeps the parent's descriptor.
    case StreamTarget::kInherit: return;
    case StreamTarget::kNull:
        FileActions::Check(
            posix_spawn_file_actions_addopen(&files.actions, child_fd, "/dev/null", is_input ? O_RDONLY : O_WRONLY, 0),
            program);
        return;
    // An output file is created or emptied by the child as it starts; 0644 is still reduced by the
    // umask.
    case StreamTarget::kFile:
        FileActions::Check(posix_spawn_file_actions_addopen(&files.actions, child_fd, stream.file.c_str(),
                                                            is_input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0644),
                           program);
        return;
    case StreamTarget::kPipe: {
        Pipe pipe = MakePipe();
        UniqueFd& child_end = is_input ? pipe.read : pipe.write;
        // dup2 leaves the copy on 0, 1 or 2 without close-on-exec; the
        // originals are closed in the child with every other descriptor.
        FileActions::Check(posix_spawn_file_actions_adddup2(&files.actions, child_end.get(), child_fd), program);
        parent_end = std::move(is_input ? pipe.write : pipe.read);
        // The recorded action holds only the descriptor's number, so this end must stay open until
        // the spawn has run.
        child_ends.push_back(std::move(child_end));
        return;
    }
    }
}

} // namespace

Pipe MakePipe() {
    // Setting close-on-exec in the same call leaves no gap in which another thread's new process
    // could inherit an end. A stray copy of the write end would keep a reader from seeing the end
    // of the data.
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw IoError("create a pipe", "", errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Subprocess Subprocess::Spawn(const SpawnOptions& options) {
    // Checked before front(), which needs an element. The text begins "cannot start a program
    // without a name: ".
    if (options.argv.empty()) {
        throw IoError("start", "a program without a name", EINVAL);
    }
    const std::string& program = options.argv.front();

    FileActions files(program);
    UniqueFd parent_in;
    UniqueFd parent_out;
    UniqueFd parent_err;
    std::vector<UniqueFd> child_ends;
    ConnectStream(files, STDIN_FILENO, options.stdin_stream, parent_in, child_ends, program);
    ConnectStream(files, STDOUT_FILENO, options.stdout_stream, parent_out, child_ends, program);
    ConnectStream(files, STDERR_FILENO, options.stderr_stream, parent_err, child_ends, program);
    // Must follow the stream actions, since it closes the pipe originals that they copy from. It
    // closes everything from descriptor 3 up.
    FileActions::Check(posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1), program);
    // Added after the stream actions, so relative stream files resolve against the parent's
    // directory, but a relative program path containing a slash resolves against the new one.
    if (options.working_directory) {
        FileActions::Check(posix_spawn_file_actions_addchdir_np(&files.actions, options.working_directory->c_str()),
                           program);
    }

    SpawnAttributes attributes(program);
    // A child would otherwise inherit the parent's blocked and ignored signals; an ignored
    // SIGPIPE, for example, stays ignored across exec.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    FileActions::Check(posix_spawnattr_setsigmask(&attributes.attributes, &none), program);
    FileActions::Check(posix_spawnattr_setsigdefault(&attributes.attributes, &all), program);
    FileActions::Check(posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                       program);

    // posix_spawn takes char* const[] but does not write through it.
    std::vector<char*> argv;
    // The arrays point into the strings of options, which outlive the call, and each ends with the
    // null pointer that exec requires.
    argv.reserve(options.argv.size() + 1);
    for (const std::string& arg : options.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        envp.reserve(options.environment->size() + 1);
        for (const std::string& entry : *options.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }
    // A given but empty environment yields an array of just the null pointer, so the child gets no
    // variables; only an absent one passes on the parent's.
    char* const* env = options.environment ? envp.data() : environ;

    pid_t pid = -1;
    // posix_spawnp looks a name without a slash up in PATH; posix_spawn takes it as a path.
    const int rc = options.search_path
                       ? ::posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), env)
                       : ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), env);
    if (rc != 0) {
        throw IoError("start", program, rc);
    }
    // child_ends close here: the child holds its own copies, so the parent
    // sees the end of each output stream when the child ends.
    Subprocess child(pid, program);
    child.my_stdin = std::move(parent_in);
    child.my_stdout = std::move(parent_out);
    child.my_stderr = std::move(parent_err);
    return child;
}

// The source's id becomes -1 so that only one object owns the child. Its status is cleared
// explicitly because a moved-from optional still holds a value; waiting on the source then throws
// ECHILD instead of returning an old status.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : my_pid(std::exchange(other.my_pid, -1)), my_program(std::move(other.my_program)),
      my_status(std::exchange(other.my_status, std::nullopt)), my_usage(other.my_usage),
      my_stdin(std::move(other.my_stdin)), my_stdout(std::move(other.my_stdout)),
      my_stderr(std::move(other.my_stderr)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    // Without this test, self-assignment would kill the object's own child.
    if (this != &other) {
        // The child held so far is ended first, as its id is about to be overwritten and nobody
        // could reap it afterwards.
        KillAndReap();
        my_pid = std::exchange(other.my_pid, -1);
        my_program = std::move(other.my_program);
        my_status = std::exchange(other.my_status, std::nullopt);
        my_usage = other.my_usage;
        my_stdin = std::move(other.my_stdin);
        my_stdout = std::move(other.my_stdout);
        my_stderr = std::move(other.my_stderr);
    }
    return *this;
}

Subprocess::~Subprocess() { KillAndReap(); }

// SIGKILL cannot be caught or blocked, so the blocking wait that follows does not depend on the
// child's cooperation. An interrupted wait is repeated, so that no zombie is left behind.
void Subprocess::KillAndReap() noexcept {
    if (Reaped()) {
        return;
    }
    ::kill(my_pid, SIGKILL);
    int status = 0;
    while (::wait4(my_pid, &status, 0, &my_usage) < 0 && errno == EINTR) {
    }
    my_status = status;
}

int Subprocess::Wait() { return WaitWithUsage().wait_status; }

ChildUsage Subprocess::WaitWithUsage() {
    // A stored status is returned without a system call, because the system may give a reaped id
    // to another process.
    if (!my_status) {
        if (my_pid < 0) {
            // Moved from or let go: wait4(-1) would reap any child at all.
            ThrowWaitError(ECHILD);
        }
        int status = 0;
        // wait4 reaps as waitpid does and reports what the child used.
        while (::wait4(my_pid, &status, 0, &my_usage) < 0) {
            if (errno != EINTR) {
                ThrowWaitError(errno);
            }
        }
        my_status = status;
    }
    return ChildUsage{*my_status, my_usage};
}

// Polls without blocking: nullopt means the child is still running, and the raw wait status is
// stored and returned once it has ended.
std::optional<int> Subprocess::TryWait() {
    if (my_status) {
        return my_status;
    }
    if (my_pid < 0) {
        ThrowWaitError(ECHILD);
    }
    int status = 0;
    pid_t done = 0;
    while ((done = ::wait4(my_pid, &status, WNOHANG, &my_usage)) < 0) {
        if (errno != EINTR) {
            ThrowWaitError(errno);
        }
    }
    // With WNOHANG, wait4 returns 0 when the child exists but has not ended.
    if (done == 0) {
        return std::nullopt;
    }
    my_status = status;
    return status;
}

// Throws on every path. After ECHILD, later waits find the id -1 and fail the same way without a
// system call.
void Subprocess::ThrowWaitError(int error_number) {
    if (error_number == ECHILD) {
        // Someone else reaped it: the id is no longer ours to signal or wait for.
        my_pid = -1;
    }
    throw IoError("wait for", my_program, error_number);
}

// The reaped test comes first because a signal to a reused id would hit an unrelated process.
bool Subprocess::Signal(int signal_number) noexcept { return !Reaped() && ::kill(my_pid, signal_number) == 0; }

// A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
int ExitCode(int wait_status) noexcept { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Reads until every copy of the pipe's write end is closed, which read reports as 0. An
// interrupted read is repeated; on any other error the output gathered so far is dropped with the
// exception.
std::string ReadToEnd(const UniqueFd& fd, const std::string& what) {
    std::string output;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return output;
        } else if (errno != EINTR) {
            throw IoError("read from", what, errno);
        }
    }
}

CapturedRun RunCapturingOutput(SpawnOptions options) {
    options.stdout_stream = ChildStream{StreamTarget::kPipe, {}};
    Subprocess child = Subprocess::Spawn(options);
    CapturedRun run;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides. If reading throws, the destructor of child ends the
    // process.
    run.output = ReadToEnd(child.Stdout(), "the output of " + options.argv.front());
    run.exit_code = ExitCode(child.Wait());
    return run;
}

} // namespace peltakit::util::sys
