/*
 * Turns a client's address into the name shown for it, trying a reverse lookup before falling back
 * to numbers. The listener's family picks the lookup: getnameinfo for IPv6, otherwise
 * gethostbyaddr under the lock shared with the listener code. The numeric fallback goes by the
 * family of the peer's own address.
 */
#include "talvoren/peer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "talvoren/listener.hpp"

namespace talvoren {

namespace {

std::string dottedForm(const sockaddr_storage& peer) {
    sockaddr_in v4;
    std::memcpy(&v4, &peer, sizeof v4);
    return ::inet_ntoa(v4.sin_addr);  // static storage: copied at once
}

std::string fallbackName(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &peer, sizeof v6);
        return fourWordForm(v6.sin6_addr.s6_addr);
    }
    return dottedForm(peer);
}

std::string nameByNameInfo(const sockaddr_storage& peer) {
    // Only an IPv6 address may be read as sockaddr_in6 below; another family gets its numeric form
    // without a lookup.
    if (peer.ss_family != AF_INET6) return fallbackName(peer);
    sockaddr_in6 v6;
    std::memcpy(&v6, &peer, sizeof v6);
    char host[1025];
    // With flags of 0, an address without a name normally still succeeds and gives its numeric
    // text, so the fallback is for other failures.
    int code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, host, sizeof host,
                             nullptr, 0, 0);
    if (code != 0) return fallbackName(peer);
    return host;
}

std::string nameByHostAddress(const sockaddr_storage& peer) {
    sockaddr_in v4;
    std::memcpy(&v4, &peer, sizeof v4);
    {
        std::lock_guard<std::mutex> guard(nameServiceLock());
        const hostent* entry = ::gethostbyaddr(&v4.sin_addr, 4, AF_INET);
        // The name is copied into the returned string before the guard is released, as the entry
        // lies in static storage.
        if (entry != nullptr && entry->h_name != nullptr) return entry->h_name;
    }
    return dottedForm(peer);
}

}  // namespace

std::string fourWordForm(const std::uint8_t (&address)[16]) {
    std::string text = "(";
    for (int word = 0; word < 4; ++word) {
        // Each step shifts the earlier bytes up by 8 bits: 32, 1, 13, 184 give 536939960. The
        // address ::1 gives "(0,0,0,1)".
        std::uint32_t value = 0;
        for (int byte = 0; byte < 4; ++byte)
            value = value << 8 | address[4 * word + byte];
        if (word > 0) text += ',';
        text += std::to_string(value);
    }
    text += ')';
    return text;
}

std::string namePeer(int listenerFamily, const sockaddr_storage& peer) {
    if (listenerFamily == AF_INET6) return nameByNameInfo(peer);
    return nameByHostAddress(peer);
}

}  // namespace talvoren
