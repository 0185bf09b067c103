/*
 * Makes the listening socket in a fixed order: protocol number, candidate addresses, choice of
 * one, then socket, options, bind and listen. The lookups raise errors with their own texts, while
 * negative results from the system-call wrappers go through one helper that turns them into errno
 * errors. On success the open descriptor passes to the caller inside the returned Socket. The lock
 * defined here also guards the lookups that name clients.
 */
#include "talvoren/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/sys.hpp"

namespace talvoren {

namespace {

// A copy of what socket and bind need from one resolver answer, so the resolver's list can be
// freed before any socket exists.
struct AddressEntry {
    int family;
    int type;
    int protocol;
    sockaddr_storage address;
};

int tcpProtocolNumber() {
    std::lock_guard<std::mutex> guard(nameServiceLock());
    const protoent* entry = ::getprotobyname("tcp");
    if (entry == nullptr) {
        throw console::IOError(console::ErrorKind::NoSuchThing, "getProtocolByName",
                               "no such protocol name: tcp");
    }
    // The number is copied out while the guard is still held, since another lookup may overwrite
    // the static entry.
    return entry->p_proto;
}

std::vector<AddressEntry> passiveAddresses(const std::string& service, int protocol) {
    addrinfo hints{};
    // With no host name, AI_PASSIVE asks for wildcard addresses. AI_ADDRCONFIG leaves out families
    // the machine has no address for, so there may be no IPv6 answer.
    hints.ai_flags = AI_ADDRCONFIG | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = protocol;
    addrinfo* answer = nullptr;
    int code = ::getaddrinfo(nullptr, service.c_str(), &hints, &answer);
    if (code != 0) {
        throw console::IOError(console::ErrorKind::NoSuchThing, "getAddrInfo",
                               ::gai_strerror(code));
    }
    std::vector<AddressEntry> entries;
    for (const addrinfo* at = answer; at != nullptr; at = at->ai_next) {
        AddressEntry entry{at->ai_family, at->ai_socktype, at->ai_protocol, {}};
        // The bound keeps a long address from running past the storage, and the rest of it stays
        // zero from the initialiser.
        std::memcpy(&entry.address, at->ai_addr,
                    std::min<std::size_t>(at->ai_addrlen, sizeof entry.address));
        entries.push_back(entry);
    }
    ::freeaddrinfo(answer);
    return entries;
}

// Zero and positive results pass. A bind that returns -EADDRINUSE is raised as EADDRINUSE under
// the name in `operation`.
void failOnError(int result, const char* operation) {
    if (result < 0) throw console::errnoError(operation, -result);
}

}  // namespace

std::mutex& nameServiceLock() {
    // Constructed on first use, which C++ makes thread-safe, so it does not depend on
    // initialisation order between files.
    static std::mutex lock;
    return lock;
}

console::Socket openListener(std::uint16_t port) {
    int protocol = tcpProtocolNumber();
    // The resolver wants decimal text in host order: on a little-endian machine 58381 turns back
    // into 3556 and is passed as "3556".
    std::vector<AddressEntry> entries = passiveAddresses(std::to_string(ntohs(port)), protocol);
    // Points into `entries`, which must not change while `chosen` is in use.
    const AddressEntry* chosen = &entries.front();  // getaddrinfo never succeeds with none
    for (const AddressEntry& entry : entries) {
        if (entry.family == AF_INET6) {
            chosen = &entry;
            break;
        }
    }

    int fd = console::sys::openSocket(chosen->family, chosen->type, chosen->protocol);
    failOnError(fd, "socket");
    console::Socket listener{fd, chosen->family, chosen->type, chosen->protocol,
                             console::SocketStatus::NotConnected};
    // From here until the return a failure must close `fd`; a failed socket call has thrown before
    // this point with nothing to close.
    try {
        int flags = console::sys::getStatusFlags(fd);
        failOnError(flags, "setNonBlockingFD");
        console::sys::addNonBlocking(fd, flags);
        // IPV6_V6ONLY keeps the system's default, so an IPv6 listener may take IPv4 clients.
        failOnError(console::sys::setReuseAddress(fd), "setSocketOption");
        // SO_REUSEADDR has to be set before bind, which consults it; without it a restart can fail
        // while old connections linger in TIME_WAIT.
        socklen_t length = chosen->family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        failOnError(console::sys::bindSocket(
                        fd, reinterpret_cast<const sockaddr*>(&chosen->address), length),
                    "bind");
        listener.status = console::SocketStatus::Bound;
        // Connections that complete before they are accepted wait in this queue; the kernel may
        // cap its length below 128.
        failOnError(console::sys::listenSocket(fd, 128), "listen");
        listener.status = console::SocketStatus::Listening;
    } catch (...) {
        (void)console::sys::closeFd(fd);
        listener.status = console::SocketStatus::Closed;
        throw;
    }
    return listener;
}

}  // namespace talvoren
