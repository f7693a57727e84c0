#pragma once

#include "peltakit/util/sys/subprocess.h"
#include "peltakit/util/sys/unique_fd.h"

#include <absl/base/thread_annotations.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace server::vantuproto {

/// Where diagnostic lines go (the data server's log, or a test's capture).
using LogSink = std::function<void(std::string_view)>;

/// One started analysis-server process and its two relay tasks, which copy
/// its standard output and standard error line by line to the log ("vantu 1> "
/// and "vantu 2> "). The standard-output relay also hands over the first port
/// the process announces, and reaps the process once that stream ends.
///
/// Destruction kills the process (if it is still running), lets the relays
/// pass on what it had written and waits for them, so no process outlives its
/// object unreaped.
class VantuProcess {
public:
    /// Starts `program` with `args` (not including the program itself). The
    /// child inherits the environment, reads standard input from /dev/null,
    /// writes standard output and error into pipes, keeps no other descriptor
    /// and starts with an empty signal mask and default signal dispositions.
    /// Throws VantuStartError with the system's error text when the pipes
    /// cannot be made or the program cannot be started.
    static std::unique_ptr<VantuProcess> Spawn(const std::string& program, const std::vector<std::string>& args,
                                               LogSink log);

    VantuProcess(const VantuProcess&) = delete;
    VantuProcess& operator=(const VantuProcess&) = delete;
    ~VantuProcess();

    /// Blocks until the standard-output relay hands over a port; none when
    /// standard output ended first. There is no time limit: the analysis
    /// server either announces its port or ends.
    std::optional<int> WaitForPort();

    /// Sends SIGKILL unless the process has already been reaped, so a
    /// recycled process id is never signalled.
    void Kill() noexcept;

    /// Whether the process is known to have ended.
    bool HasExited() const noexcept { return my_exited.load(); }

    pid_t Pid() const noexcept { return my_pid; }

private:
    VantuProcess(peltakit::util::sys::Subprocess child, peltakit::util::sys::Pipe stop, LogSink log);

    void RelayStdout();
    void RelayStderr();
    /// Reads `fd` line by line until its end (or until asked to stop and no
    /// more output is waiting), calling `on_line` for each line.
    void ReadLines(int fd, const std::function<void(std::string_view)>& on_line);
    void Reap();

    // The child is waited for and signalled only under my_lock.
    peltakit::util::sys::Subprocess my_child;
    pid_t my_pid;
    // Closing the write end tells both relays to finish.
    peltakit::util::sys::Pipe my_stop;
    LogSink my_log;

    std::mutex my_lock;
    std::condition_variable my_port_ready;
    std::optional<int> my_port ABSL_GUARDED_BY(my_lock);
    bool my_stdout_ended ABSL_GUARDED_BY(my_lock) = false;
    std::atomic<bool> my_exited{false};

    std::thread my_stdout_relay;
    std::thread my_stderr_relay;
};

} // namespace server::vantuproto
