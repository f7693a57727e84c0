#pragma once

#include <unistd.h>

#include <utility>

namespace peltakit::util::sys {

/// Owns a file descriptor and closes it when it goes out of scope. Move-only:
/// a moved-from UniqueFd holds nothing.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : my_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : my_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            my_fd = other.Release();
        }
        return *this;
    }
    ~UniqueFd() { Close(); }

    //! The descriptor, -1 when none is held.
    int get() const noexcept { return my_fd; }
    //! Whether a descriptor is held.
    bool ok() const noexcept { return my_fd >= 0; }
    /// Closes now; false when close() reported an error (a write that did not
    /// reach the file). Holding nothing counts as success.
    bool Close() noexcept {
        const int fd = std::exchange(my_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    /// Gives up ownership without closing; the caller closes what it returns.
    int Release() noexcept { return std::exchange(my_fd, -1); }

private:
    int my_fd = -1;
};

/// Both ends of a pipe.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

/// A pipe whose two ends are close-on-exec, so that no child started in the
/// meantime by another thread inherits them.
/// @throws IoError ("pipe", "", errno) when the pipe cannot be made.
Pipe MakePipe();

} // namespace peltakit::util::sys
