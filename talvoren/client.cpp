#include "talvoren/client.hpp"

#include <netinet/in.h>

namespace talvoren {

std::string connectionMessage(const std::string& peerName, std::uint16_t port) {
    return "Recieved connection from " + peerName + " on port " + std::to_string(ntohs(port));
}

std::string dataMessage(const std::string& line) {
    std::string message;
    message.reserve(line.size() + 39);
    message += "Recieved data \"";
    message += line;
    message += "\" from client; echoing..";
    return message;
}

namespace {

// The steps before and after the wait for the line run in frames of their own, so that a thread
// waiting for its client holds only what it needs across that wait.
console::Task<void> logConnection(std::string peerName, std::uint16_t port) {
    std::string message = connectionMessage(peerName, port);
    co_await console::writeLine(console::standardOutput(), std::move(message));
}

console::Task<void> logAndEcho(console::Stream& stream, std::string line) {
    std::string message = dataMessage(line);
    co_await console::writeLine(console::standardOutput(), std::move(message));
    // The echo waits in the stream's buffer and leaves with the close.
    co_await console::writeLine(stream, std::move(line));
    co_await console::closeStream(stream);
}

}  // namespace

console::Task<void> handleClient(std::shared_ptr<console::Stream> stream, std::string peerName,
                                 std::uint16_t port) {
    co_await logConnection(std::move(peerName), port);
    std::string line = co_await console::readLine(*stream);
    co_await logAndEcho(*stream, std::move(line));
}

}  // namespace talvoren
