// Serving one connection: log it, read one line, log it, echo it, close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "console/stream.hpp"
#include "console/task.hpp"

namespace talvoren {

std::string connectionMessage(const std::string& peerName, std::uint16_t port);
std::string dataMessage(const std::string& line);

// The whole body of a connection's thread. The first failure ends it, unhandled.
console::Task<void> handleClient(std::shared_ptr<console::Stream> stream, std::string peerName,
                                 std::uint16_t port);

}  // namespace talvoren
