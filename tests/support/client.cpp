/*
 * Opens TCP client connections and listening sockets on the IPv4 or IPv6 loopback, with time
 * limits so that a stuck peer cannot hang the caller. Client sockets are non-blocking: an
 * operation is tried first, and when the kernel says it would block, the code polls for the time
 * left until a deadline fixed at the start of the call. Each object owns one descriptor, with -1
 * meaning none, and moving transfers that ownership. Opening reports failure by returning a
 * default-constructed object.
 */
#include "support/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Drops fractions of a millisecond, so 2.7 ms left gives 2 and 0.4 ms gives 0. A passed deadline
// also gives 0, never a negative number, which poll would take as an endless wait.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; gives the revents, or 0 on a time-out.
short pollUntil(int fd, short events, Clock::time_point deadline) {
    // Only an interrupted poll goes round again, with the wait recomputed so that signals do not
    // extend the deadline. Running out of rounds counts as a time-out.
    for (int round = 0; round < 100000; ++round) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, remainingMs(deadline));
        if (ready > 0) return entry.revents;
        if (ready == 0) return 0;
        // A non-zero result keeps a failed poll distinct from a time-out, yet still fails a
        // caller's test for POLLOUT.
        if (errno != EINTR) return POLLERR;
    }
    return 0;
}

// The loopback or wildcard address of the family with the port; gives its length.
socklen_t socketAddress(Loopback family, std::uint16_t port, bool wildcard,
                        sockaddr_storage& address) {
    address = {};
    if (family == Loopback::v6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        six->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        return sizeof(sockaddr_in6);
    }
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

}  // namespace

const char* loopbackName(Loopback family) {
    return family == Loopback::v6 ? "::1" : "127.0.0.1";
}

Connection Connection::open(Loopback family, std::uint16_t port, std::chrono::milliseconds bound,
                            const char* source) {
    const auto deadline = Clock::now() + bound;
    const int domain = family == Loopback::v6 ? AF_INET6 : AF_INET;
    int fd = socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // From here the object owns the descriptor, so every early return below closes it.
    Connection result(fd);
    sockaddr_storage address{};
    const socklen_t length = socketAddress(family, port, false, address);
    if (source != nullptr) {
        sockaddr_storage own{};
        // Port 0 lets the kernel pick the local port; the wildcard address is only a placeholder
        // that inet_pton overwrites. A source written in the other family's notation fails to
        // parse, and the open fails.
        const socklen_t ownLength = socketAddress(family, 0, true, own);
        void* field = family == Loopback::v6
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&own)->sin6_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&own)->sin_addr);
        if (inet_pton(own.ss_family, source, field) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&own), ownLength) != 0)
            return {};
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return result;
    if (errno != EINPROGRESS) return {};
    if ((pollUntil(fd, POLLOUT, deadline) & POLLOUT) == 0) return {};
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only says that the connection attempt has ended. A refused one can also report
    // POLLOUT, so SO_ERROR decides between success and failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
    return result;
}

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and leave -1 behind.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::uint16_t Connection::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Port 0 stands for failure, which includes a connection that is already closed.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Partial sends shorten the view: if the kernel takes 4 of 10 bytes, the next round offers the
// other 6. A false result can therefore follow a partial delivery. Empty input succeeds without
// touching the socket.
bool Connection::send(std::string_view bytes, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!bytes.empty() && Clock::now() < deadline) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        if ((pollUntil(fd_, POLLOUT, deadline) & POLLOUT) == 0) return false;
    }
    return bytes.empty();
}

// Ends only the sending direction, so the peer sees end of stream while readToEnd can still
// collect its reply.
void Connection::halfClose() {
    shutdown(fd_, SHUT_WR);
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::abort() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes the close drop unsent data and send a reset
    // instead of the normal shutdown. It has to be set before the close.
    linger immediately{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    close();
}

// Data read so far is returned in every case. If the deadline passes first, closed is not set
// here; end of stream sets closed alone, and a connection reset sets both closed and reset.
Connection::Received Connection::readToEnd(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    Received result;
    char buffer[65536];
    while (Clock::now() < deadline) {
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.data.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            result.closed = true;
            return result;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            result.closed = true;
            result.reset = errno == ECONNRESET;
            return result;
        }
        // Any event, including a hang-up or an error, leads back to recv, which then tells which
        // ending it was.
        if (pollUntil(fd_, POLLIN, deadline) == 0) return result;
    }
    return result;
}

bool Connection::quietAndOpen() {
    char byte = 0;
    // Peeking leaves a waiting byte in place for a later read. Waiting data, end of stream and
    // errors other than "would block" all give false.
    ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Listener Listener::open(Loopback family, std::uint16_t port, bool onlySix) {
    const int domain = family == Loopback::v6 ? AF_INET6 : AF_INET;
    int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    Listener result(fd);
    int on = 1;
    // Must come before bind to have effect there; it allows rebinding a port whose old connections
    // are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == Loopback::v6) {
        // Set both ways because the system default can vary. With 0, the IPv6 wildcard socket also
        // takes IPv4 clients as mapped addresses; with 1, IPv4 on that port stays separate.
        int only = onlySix ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage address{};
    const socklen_t length = socketAddress(family, port, true, address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0)
        return {};
    return result;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

}  // namespace testsupport
