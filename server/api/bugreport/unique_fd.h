#pragma once

#include <unistd.h>

namespace server::api::bugreport {

/// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : my_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Close(); }

    int get() const noexcept { return my_fd; }
    bool ok() const noexcept { return my_fd >= 0; }
    /// Closes now; false when close() reported an error (a write that did not reach the file).
    bool Close() noexcept {
        const int fd = my_fd;
        my_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int my_fd;
};

} // namespace server::api::bugreport
