/*
 * Starts real programs through Subprocess and checks both sides: what the child sees (arguments,
 * descriptors, signal state, environment, folder) and what the parent gets back (output, wait
 * status, usage, errors). Many tests build their options with Shell and then either let
 * RunCapturingOutput collect standard output or hold the Subprocess themselves to wait, signal or
 * destroy it. Some reap the child with a direct waitpid, to pin down how the object behaves once
 * its process id is gone. The last tests cover the text and fields of IoError and the ownership
 * rules of UniqueFd. The child's descriptors and signal sets are read from /proc.
 */
#include "peltakit/util/sys/subprocess.h"

#include "peltakit/util/sys/io_error.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace peltakit::util::sys {
namespace {

// The path is absolute, so search_path can stay false. All three streams keep their /dev/null
// default unless the caller changes them.
SpawnOptions Shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

TEST(Subprocess, CapturesOutputAndExitCode) {
    struct Case {
        std::string script;
        int exit_code;
        std::string output;
    };
    // In the second case "err" goes to /dev/null and must not turn up in the output. In the third
    // the shell kills itself ($$ is its own id), so there is no exit code and -1 is expected, not
    // 9 or 137.
    for (const Case& c : {Case{"printf 'a b'", 0, "a b"}, Case{"echo out; echo err >&2; exit 3", 3, "out\n"},
                          Case{"kill -9 $$", -1, ""}}) {
        SCOPED_TRACE(c.script);
        const CapturedRun run = RunCapturingOutput(Shell(c.script));
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.output, c.output);
    }
}

TEST(Subprocess, PassesArgvAsItStands) {
    SpawnOptions options;
    // printf repeats its format until the arguments run out, so each "|" marks where one argument
    // ended. A shell would have split "two words", expanded $HOME and run ls.
    options.argv = {"printf", "%s|", "two words", "$HOME", ";ls"};
    options.search_path = true;
    EXPECT_EQ(RunCapturingOutput(options).output, "two words|$HOME|;ls|");
}

TEST(Subprocess, ChildKeepsOnlyItsStandardStreams) {
    // Even a descriptor opened without close-on-exec stays out of the child:
    // ls lists 0, 1, 2 and 3, the folder it opened itself.
    std::array<int, 2> fds{};
    // Plain pipe() rather than MakePipe: the ends of MakePipe are close-on-exec and would vanish
    // at the exec whatever Spawn did.
    ASSERT_EQ(::pipe(fds.data()), 0);
    const UniqueFd read_end(fds[0]);
    const UniqueFd write_end(fds[1]);
    SpawnOptions options;
    options.argv = {"ls", "/proc/self/fd"};
    options.search_path = true;
    EXPECT_EQ(RunCapturingOutput(options).output, "0\n1\n2\n3\n");
}

TEST(Subprocess, StartsWithCleanSignalState) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    // A blocked signal and an ignored one both survive an exec, unlike a handler, so the child
    // would show SIGTERM and SIGPIPE here if Spawn did not reset them.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    // SigBlk and SigIgn are the blocked and ignored sets in hexadecimal.
    const CapturedRun run = RunCapturingOutput(Shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    // Restored before the checks below, because a failing ASSERT leaves the function and later
    // tests would inherit the changed signal state.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Bits 1 << (n - 1) for signal n; the C library's own real-time signals
    // (32, 33) are its business, the standard ones must all be clear.
    unsigned long long blocked_bits = ~0ULL;
    // Both masks start as all ones, so a value that was never read cannot pass for a clear one.
    unsigned long long ignored_bits = ~0ULL;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_bits, &ignored_bits), 2)
        << run.output;
    // Sets bits 0 to 30, which stand for signals 1 to 31. SIGPIPE (13) would show as 0x1000 and
    // SIGTERM (15) as 0x4000.
    constexpr unsigned long long kStandardSignals = (1ULL << 31) - 1;
    EXPECT_EQ(blocked_bits & kStandardSignals, 0U);
    EXPECT_EQ(ignored_bits & kStandardSignals, 0U);
}

TEST(Subprocess, EnvironmentDirectoryAndFiles) {
    testsupport::TempDir dir;
    SpawnOptions options = Shell("pwd; echo $ONLY; echo x >&2");
    // The list replaces the whole environment, so PATH is not passed on either; the script gets by
    // because pwd and echo are built into the shell.
    options.environment = std::vector<std::string>{"ONLY=this"};
    options.working_directory = dir.path();
    options.stdout_stream = {StreamTarget::kFile, dir.path() / "out"};
    options.stderr_stream = {StreamTarget::kFile, dir.path() / "err"};
    Subprocess child = Subprocess::Spawn(options);
    // The files may be read only after this wait; before it the child could still be writing them.
    EXPECT_EQ(ExitCode(child.Wait()), 0);
    EXPECT_TRUE(child.Reaped());
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Without PWD in its environment the shell prints the physical path, so the expected one is
    // made canonical too; a temporary folder reached through a symbolic link would differ
    // otherwise.
    EXPECT_EQ(read(dir.path() / "out"), std::filesystem::canonical(dir.path()).string() + "\nthis\n");
    EXPECT_EQ(read(dir.path() / "err"), "x\n");
}

TEST(Subprocess, SignalsOnlyWhileUnreaped) {
    Subprocess child = Subprocess::Spawn(Shell("sleep 30"));
    // The child is still sleeping, so TryWait returns none at once and leaves it unreaped, which
    // the Signal below depends on.
    EXPECT_FALSE(child.TryWait().has_value());
    EXPECT_TRUE(child.Signal(SIGTERM));
    const int status = child.Wait();
    // Wait returns the raw status, from which the signal number can still be read; ExitCode would
    // reduce it to -1.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(child.Signal(SIGTERM));
    EXPECT_EQ(child.Wait(), status);
}

TEST(Subprocess, DestructionKillsAndReaps) {
    pid_t pid = -1;
    {
        // `moved` is destroyed first and kills and reaps the child; `child` owns nothing by then
        // and does nothing. Without the kill, reaping would take the full 30 seconds.
        Subprocess child = Subprocess::Spawn(Shell("sleep 30"));
        pid = child.Pid();
        Subprocess moved = std::move(child);
        EXPECT_EQ(child.Pid(), -1); // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(moved.Pid(), pid);
    }
    // Reaped: the id is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // For a zombie waitpid would have returned the id, and for a running child 0.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, ChildReapedElsewhereIsLetGo) {
    Subprocess child = Subprocess::Spawn(Shell("exit 0"));
    // Blocks until the child has ended and takes its status, so the Wait below is certain to meet
    // ECHILD.
    ASSERT_EQ(::waitpid(child.Pid(), nullptr, 0), child.Pid());
    testsupport::expect_error<IoError>([&] { child.Wait(); }, "No child processes");
    // No status was ever stored; Reaped holds because the object dropped its process id, which
    // also leaves Signal nothing to send to.
    EXPECT_TRUE(child.Reaped());
    EXPECT_FALSE(child.Signal(SIGKILL));
}

TEST(Subprocess, WaitWithUsageReportsWhatTheChildUsed) {
    // The shell keeps the 64 MiB its command substitution reads.
    constexpr long kBigKib = 64 * 1024;
    struct Case {
        std::string script;
        int exit_code;
        bool big;
    };
    // 67108864 bytes are exactly the 65536 KiB of kBigKib. tr turns the zero bytes into letters,
    // as a shell variable cannot hold zero bytes.
    for (const Case& c :
         {Case{"exit 0", 0, false}, Case{"x=$(head -c 67108864 /dev/zero | tr '\\0' x); exit 4", 4, true}}) {
        SCOPED_TRACE(c.script);
        Subprocess child = Subprocess::Spawn(Shell(c.script));
        const ChildUsage first = child.WaitWithUsage();
        EXPECT_EQ(ExitCode(first.wait_status), c.exit_code);
        EXPECT_GT(first.usage.ru_maxrss, 0);
        // A child's peak starts at that of its parent, so the small case also needs this test
        // process to have stayed below 64 MiB.
        EXPECT_EQ(first.usage.ru_maxrss >= kBigKib, c.big) << first.usage.ru_maxrss << " KiB";
        // Reaped once: the later waits give what the first one stored.
        EXPECT_TRUE(child.Reaped());
        EXPECT_EQ(child.Wait(), first.wait_status);
        EXPECT_EQ(child.WaitWithUsage().usage.ru_maxrss, first.usage.ru_maxrss);
    }
    // A child reaped by Wait still has its usage.
    Subprocess child = Subprocess::Spawn(Shell("exit 1"));
    EXPECT_EQ(ExitCode(child.Wait()), 1);
    EXPECT_GT(child.WaitWithUsage().usage.ru_maxrss, 0);
}

TEST(Subprocess, LetGoChildIsNeverWaitedForAgain) {
    // After the child was reaped elsewhere the object owns no process id;
    // waiting again must not fall back to waiting for any child at all.
    Subprocess other = Subprocess::Spawn(Shell("sleep 30"));
    Subprocess child = Subprocess::Spawn(Shell("exit 0"));
    ASSERT_EQ(::waitpid(child.Pid(), nullptr, 0), child.Pid());
    EXPECT_THROW(child.Wait(), IoError);
    // The object's id is -1 by now, which wait4 would take as "any child" and so wait for `other`.
    // The second round shows that a refused wait leaves the object as it was.
    for (int i = 0; i < 2; ++i) {
        testsupport::expect_error<IoError>([&] { child.WaitWithUsage(); }, "No child processes");
        testsupport::expect_error<IoError>([&] { child.TryWait(); }, "No child processes");
    }
    // Reaped tells only what `other` has recorded itself; TryWait asks the kernel and would throw
    // if its child had been collected through `child`.
    EXPECT_FALSE(other.Reaped());
    EXPECT_FALSE(other.TryWait().has_value());
}

TEST(Subprocess, StartFailureIsAnIoError) {
    SpawnOptions options;
    options.argv = {"/nonexistent/program"};
    testsupport::expect_error_exact<IoError>([&] { Subprocess::Spawn(options); },
                                             "cannot start /nonexistent/program: No such file or directory");
    // The first call checked only the text; this one checks the fields, from which a caller can
    // tell the cause without parsing the message.
    try {
        Subprocess::Spawn(options);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.operation(), "start");
        EXPECT_EQ(e.path(), "/nonexistent/program");
        EXPECT_EQ(e.error_number(), ENOENT);
    }
}

TEST(IoError, NamesOperationPathAndCause) {
    struct Case {
        IoError error;
        std::string_view text;
    };
    // With an empty path the colon follows the operation directly. A path is put in as it stands,
    // blanks included and without quotes.
    for (const Case& c :
         {Case{IoError("create a pipe", "", EMFILE), "cannot create a pipe: Too many open files"},
          Case{IoError("replace file", "/a b/c", EACCES), "cannot replace file /a b/c: Permission denied"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::string_view(c.error.what()), c.text);
        // Callers that turn the library's failures into answers catch this base.
        EXPECT_NE(dynamic_cast<const PeltakitError*>(&c.error), nullptr);
    }
}

TEST(IoError, KeepsAFixedWording) {
    // With four arguments the message is taken whole: no "cannot" in front and no system error
    // text behind, while the fields are still filled.
    const IoError error("Could not open tarfile for writing: /x/a.tar", "open", "/x/a.tar", ENOENT);
    EXPECT_STREQ(error.what(), "Could not open tarfile for writing: /x/a.tar");
    EXPECT_EQ(error.operation(), "open");
    EXPECT_EQ(error.path(), "/x/a.tar");
    EXPECT_EQ(error.error_number(), ENOENT);
}

TEST(UniqueFd, MovesOwnership) {
    Pipe pipe = MakePipe();
    const int fd = pipe.read.get();
    UniqueFd moved = std::move(pipe.read);
    EXPECT_FALSE(pipe.read.ok());
    EXPECT_EQ(moved.get(), fd);
    UniqueFd other;
    other = std::move(moved);
    EXPECT_EQ(other.get(), fd);
    EXPECT_TRUE(other.Close());
    EXPECT_FALSE(other.ok());
    // Nothing is held any more, so this counts as success without calling close(), which would
    // fail on -1.
    EXPECT_TRUE(other.Close());
}

} // namespace
} // namespace peltakit::util::sys
