#include "talvoren/accept.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <chrono>

#include "console/error.hpp"
#include "console/program.hpp"
#include "console/scheduler.hpp"
#include "console/sys.hpp"
#include "talvoren/client.hpp"
#include "talvoren/peer.hpp"

namespace talvoren {

namespace {

// How long the loop lets the other threads run before it accepts again when the process is out
// of descriptors or memory.
constexpr auto kExhaustionPause = std::chrono::milliseconds(100);

// Errors Linux passes up from accept for one connection that is already gone: the next
// connection is unaffected.
bool concernsOneConnection(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool isExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::uint16_t portOf(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(peer).sin6_port;
    return reinterpret_cast<const sockaddr_in&>(peer).sin_port;
}

}  // namespace

console::Task<ClientConnection> acceptClient(console::Socket& listener) {
    sockaddr_storage peer{};
    int fd;
    for (;;) {
        socklen_t length = listener.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        fd = console::sys::acceptConnection(listener.fd, reinterpret_cast<sockaddr*>(&peer),
                                            &length);
        if (fd >= 0) break;
        int error = -fd;
        if (error == EAGAIN) {
            co_await console::waitReadable(listener.fd);
        } else if (isExhaustion(error)) {
            // Connections that arrive meanwhile wait in the listen queue.
            std::string report = console::errorText(console::errnoError("accept", error));
            co_await console::reportError(std::move(report));
            co_await console::sleepFor(kExhaustionPause);
        } else if (!concernsOneConnection(error)) {
            throw console::errnoError("accept", error);
        }
    }
    // accept4 has made the descriptor non-blocking already; wrapSocket checks its flags.
    console::Socket accepted{fd, listener.family, listener.type, listener.protocol,
                             console::SocketStatus::Connected};
    std::string name = namePeer(listener.family, peer);
    std::shared_ptr<console::Stream> stream = console::wrapSocket(accepted);
    co_return ClientConnection{std::move(stream), std::move(name), portOf(peer)};
}

console::Task<void> acceptLoop(console::Socket& listener) {
    for (;;) {
        ClientConnection client = co_await acceptClient(listener);
        console::startThread(
            handleClient(std::move(client.stream), std::move(client.peerName), client.port));
        // The new thread and the others that are ready run before the next accept, so a steady
        // stream of new connections never starves those already accepted.
        co_await console::yieldTurn();
    }
}

}  // namespace talvoren
