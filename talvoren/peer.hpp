// Naming a client for the connection message.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace talvoren {

// "(w0,w1,w2,w3)": the 16 address bytes as four 32-bit words, most significant byte first.
std::string fourWordForm(const std::uint8_t (&address)[16]);

// The peer's name by a blocking reverse lookup chosen by the listener's family, or a numeric
// fallback when the lookup fails: never fails itself.
std::string namePeer(int listenerFamily, const sockaddr_storage& peer);

}  // namespace talvoren
