#include "console/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace console {

namespace {

bool isClosed(int fd) noexcept {
    return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// Puts `from` on `fd` unless it is there already; gives 0 or the error number of dup2.
int moveTo(int from, int fd) noexcept {
    if (from == fd) return 0;
    const int error = ::dup2(from, fd) == fd ? 0 : errno;
    ::close(from);
    return error;
}

// A pipe with only the end that fails kept: the write end on 0, the read end elsewhere. A read
// of a write end, or a write to a read end, fails with EBADF.
bool holdWithPipe(int fd) noexcept {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    const int kept = fd == 0 ? ends[1] : ends[0];
    const int other = fd == 0 ? ends[0] : ends[1];
    // When the unwanted end took `fd`, dup2 closes it in passing.
    if (other != fd) ::close(other);
    return moveTo(kept, fd) == 0;
}

}  // namespace

int holdStandardDescriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (!isClosed(fd)) continue;
        // Not close-on-exec, like the standard descriptors a shell hands over.
        const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        const int error = opened < 0 ? errno : moveTo(opened, fd);
        if (error != 0 && !holdWithPipe(fd)) return error;
    }
    return 0;
}

}  // namespace console
