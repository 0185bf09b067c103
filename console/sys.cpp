/*
 * Each wrapper makes one Linux call and folds errno into its return value, keeping no state
 * between calls. Most hand a lambda to retryInterrupted, which owns the EINTR loop; the others
 * call once and translate errno themselves, or drop it in addNonBlocking. writeAllBlocking
 * combines writeSome with poll, so it holds up the calling thread instead of suspending a
 * coroutine.
 */
#include "console/sys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace console::sys {

namespace {

// errno is read straight after the failed call, before anything else can overwrite it. The result
// keeps the call's own type, so a read that fails with EAGAIN (11 on Linux) comes back as -11.
template <typename Call>
auto retryInterrupted(Call call) noexcept {
    for (;;) {
        auto result = call();
        if (result >= 0) return result;
        if (errno != EINTR) return static_cast<decltype(result)>(-errno);
    }
}

}  // namespace

long readSome(int fd, void* buffer, std::size_t size) noexcept {
    return retryInterrupted([&] { return ::read(fd, buffer, size); });
}

long writeSome(int fd, const void* data, std::size_t size) noexcept {
    return retryInterrupted([&] { return ::write(fd, data, size); });
}

int closeFd(int fd) noexcept {
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return -errno;
}

int getStatusFlags(int fd) noexcept {
    return retryInterrupted([&] { return ::fcntl(fd, F_GETFL); });
}

void addNonBlocking(int fd, int flags) noexcept {
    if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// accept4 sets both flags as it creates the descriptor, because on Linux an accepted socket does
// not inherit O_NONBLOCK from the listener.
int acceptConnection(int listenFd, sockaddr* address, socklen_t* length) noexcept {
    return retryInterrupted(
        [&] { return ::accept4(listenFd, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC); });
}

int openSocket(int family, int type, int protocol) noexcept {
    return retryInterrupted([&] { return ::socket(family, type | SOCK_CLOEXEC, protocol); });
}

int setReuseAddress(int fd) noexcept {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return 0;
    return -errno;
}

int bindSocket(int fd, const sockaddr* address, socklen_t length) noexcept {
    return retryInterrupted([&] { return ::bind(fd, address, length); });
}

int listenSocket(int fd, int backlog) noexcept {
    return retryInterrupted([&] { return ::listen(fd, backlog); });
}

// poll also counts an error or hang-up as ready, so true means that a write would not wait, not
// that it would succeed.
bool canWriteNow(int fd) noexcept {
    pollfd probe{fd, POLLOUT, 0};
    int ready = retryInterrupted([&] { return ::poll(&probe, 1, 0); });
    return ready > 0;
}

void writeAllBlocking(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        long written = writeSome(fd, data, size);
        if (written == -EAGAIN) {
            pollfd probe{fd, POLLOUT, 0};
            (void)retryInterrupted([&] { return ::poll(&probe, 1, -1); });
            continue;
        }
        // Zero must end the loop too: it makes no progress, so trying again could spin forever.
        // After a partial write, say 4 of 10 bytes, the next pass offers the remaining 6.
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

int epollCreate() noexcept {
    return retryInterrupted([] { return ::epoll_create1(EPOLL_CLOEXEC); });
}

int eventFd() noexcept {
    return retryInterrupted([] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
}

// The kernel hands the key back unchanged with each event, which is how a caller tells descriptors
// apart. Adding a descriptor that is already registered gives -EEXIST.
int epollAdd(int epollFd, int fd, std::uint32_t events, std::uint64_t key) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0) return 0;
    return -errno;
}

int epollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs) noexcept {
    int ready = ::epoll_wait(epollFd, events, maxEvents, timeoutMs);
    if (ready >= 0) return ready;
    return -errno;  // EINTR included: the loop looks at its signals and polls again
}

}  // namespace console::sys
