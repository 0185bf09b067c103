// Opening the server's one listening socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>

#include "console/socket.hpp"

namespace talvoren {

// 3556 in network byte order.
inline const std::uint16_t listenPort = htons(3556);

// Serialises the name-service calls whose results live in static storage (getprotobyname,
// gethostbyaddr).
std::mutex& nameServiceLock();

// A TCP socket listening, non-blocking, on the wildcard address of one family: the first IPv6
// answer of the resolver, else its first answer. Raises an I/O error when a step fails; a socket
// already made is closed first.
console::Socket openListener(std::uint16_t port);

}  // namespace talvoren
