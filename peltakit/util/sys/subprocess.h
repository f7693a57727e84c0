#pragma once

#include "peltakit/util/sys/unique_fd.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::util::sys {

/// What one of a child's standard streams is connected to.
enum class StreamTarget {
    kNull,    ///< /dev/null
    kInherit, ///< the parent's own descriptor
    kPipe,    ///< a pipe whose other end the parent reads (or, for stdin, writes)
    kFile,    ///< a file: read for stdin; created or truncated (mode 0644) for stdout and stderr
};

/// One standard stream of a child.
struct ChildStream {
    StreamTarget target = StreamTarget::kNull;
    /// The file for StreamTarget::kFile; ignored otherwise.
    std::filesystem::path file;
};

/// How a child is started. The argument vector is passed as it stands, never
/// through a shell.
struct SpawnOptions {
    /// The program (argv[0]) and its arguments; must not be empty.
    std::vector<std::string> argv;
    /// Look argv[0] up on PATH (posix_spawnp) instead of taking it as a path.
    bool search_path = false;
    /// "NAME=value" entries; none: the child inherits the parent's environment.
    std::optional<std::vector<std::string>> environment;
    /// The child's working directory; none: the parent's.
    std::optional<std::filesystem::path> working_directory;
    ChildStream stdin_stream;
    ChildStream stdout_stream;
    ChildStream stderr_stream;
};

/// How a reaped child ended and what it used.
struct ChildUsage {
    /// The wait status, as Wait returns it.
    int wait_status = 0;
    /// The child's resource usage as wait4 reports it: CPU times, and the
    /// peak resident set size in KiB (ru_maxrss). It covers the child and
    /// those of its own children it waited for. The kernel starts a child's
    /// peak at the peak of the process that started it (carried across the
    /// exec), so a parent measuring a child's memory starts it while small.
    struct rusage usage {};
};

/// One started child process. The child keeps no descriptor of the parent
/// beyond its three standard streams, starts with an empty signal mask and
/// default dispositions for every signal (the servers block their
/// termination signals for a signal thread and ignore SIGPIPE; a child must
/// not inherit that), and is reaped exactly once.
///
/// Move-only. Destruction of a child that has not been waited for sends it
/// SIGKILL and reaps it, so no child outlives its owner as a zombie. Not
/// thread-safe: a caller that waits in one thread and signals from another
/// holds its own lock around both.
class Subprocess {
public:
    /// Starts the child.
    /// @throws IoError ("create a pipe", "", errno) when a pipe cannot be
    /// made; ("prepare the start of", program, code) when the spawn
    /// attributes cannot be set; ("start", program, code) when the program
    /// cannot be started.
    static Subprocess Spawn(const SpawnOptions& options);

    //! Owns no process (as a moved-from object does).
    Subprocess() noexcept = default;

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    ~Subprocess();

    //! The child's process id; -1 for a moved-from object.
    pid_t Pid() const noexcept { return my_pid; }
    //! The parent's ends of the streams started as StreamTarget::kPipe (others hold nothing).
    UniqueFd& Stdin() noexcept { return my_stdin; }
    UniqueFd& Stdout() noexcept { return my_stdout; }
    UniqueFd& Stderr() noexcept { return my_stderr; }

    /// Blocks until the child ends, reaps it and returns its wait status
    /// (see ExitCode); the stored status once already reaped.
    /// @throws IoError ("wait for", program, errno) when wait4 fails; after
    /// ECHILD (the child was reaped elsewhere) the object owns no process.
    int Wait();
    /// Like Wait, with the child's resource usage; the stored status and usage
    /// once already reaped (by any of the waits or TryWait). A child reaped
    /// elsewhere (see Wait) has no usage to give.
    /// @throws IoError as Wait does.
    ChildUsage WaitWithUsage();
    /// The wait status if the child has ended (and is now reaped), else none.
    std::optional<int> TryWait();
    /// Sends `signal_number` unless the child has been reaped (its id may
    /// then belong to another process); false when nothing was sent.
    bool Signal(int signal_number) noexcept;
    //! Whether the child has been reaped.
    bool Reaped() const noexcept { return my_status.has_value() || my_pid < 0; }

private:
    Subprocess(pid_t pid, std::string program) noexcept : my_pid(pid), my_program(std::move(program)) {}
    void KillAndReap() noexcept;
    /// Throws the IoError of a failed wait4; after ECHILD the object owns
    /// no process any more.
    [[noreturn]] void ThrowWaitError(int error_number);

    pid_t my_pid = -1;
    std::string my_program;
    std::optional<int> my_status;
    struct rusage my_usage {};
    UniqueFd my_stdin;
    UniqueFd my_stdout;
    UniqueFd my_stderr;
};

/// The exit code in a wait status; -1 when the child did not exit normally
/// (it was killed by a signal).
int ExitCode(int wait_status) noexcept;

/// Everything readable from `fd` up to its end (reads interrupted by a
/// signal are retried).
/// @throws IoError ("read from", what, errno) when a read fails.
std::string ReadToEnd(const UniqueFd& fd, const std::string& what = "a pipe");

/// How a run to completion ended.
struct CapturedRun {
    /// Exit code (see ExitCode).
    int exit_code = -1;
    /// Everything the child wrote to standard output.
    std::string output;
};

/// Starts a child as `options` says, but with standard output into a pipe,
/// reads that to its end and reaps the child. Standard error must not be a
/// pipe (nothing would drain it).
/// @throws IoError as Spawn, Wait and ReadToEnd do.
CapturedRun RunCapturingOutput(SpawnOptions options);

} // namespace peltakit::util::sys
