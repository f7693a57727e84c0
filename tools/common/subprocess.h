#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tools::common {

/// A program could not be started or waited for.
class SubprocessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How a finished child ended and what it wrote.
struct SubprocessResult {
    /// Exit status when the child exited, else 128 + the number of the
    /// signal that ended it.
    int status = 0;
    /// What the child wrote on the captured streams, in the order written.
    std::string output;
};

/// Which of the child's streams go into SubprocessResult::output. Streams
/// that are not captured stay connected to ours.
enum class Capture { StdoutOnly, StdoutAndStderr };

/// Runs `argv` (argv[0] is the program; a name without "/" is looked up on
/// PATH) with exactly these arguments, no shell, standard input from
/// /dev/null and a clean signal mask, and waits for it. Every descriptor the
/// child does not need is closed in it.
/// @throws SubprocessError when argv is empty, the program cannot be started
///         or waiting fails.
SubprocessResult RunProgram(const std::vector<std::string>& argv, Capture capture);

} // namespace tools::common
