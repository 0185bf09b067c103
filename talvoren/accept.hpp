// The accept loop: one connection at a time, each served on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "console/socket.hpp"
#include "console/stream.hpp"
#include "console/task.hpp"

namespace talvoren {

struct ClientConnection {
    std::shared_ptr<console::Stream> stream;
    std::string peerName;
    std::uint16_t port;  // network byte order
};

console::Task<ClientConnection> acceptClient(console::Socket& listener);

// Never returns normally; a failure that ends the server leaves it.
console::Task<void> acceptLoop(console::Socket& listener);

}  // namespace talvoren
