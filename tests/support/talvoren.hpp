#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/client.hpp"
#include "support/files.hpp"
#include "support/isolation.hpp"
#include "support/server.hpp"

namespace testsupport {

inline constexpr std::string_view kStartupLine = "Talvoren started on port 3556\n";

inline void PrintTo(Loopback family, std::ostream* out) {
    *out << loopbackName(family);
}

// The two log lines of one connection, line feeds included.
std::string connectionLine(std::string_view name, unsigned port);
std::string dataLine(std::string_view line);

// The name of a loopback client when the reverse lookup fails: the four 32-bit words of its
// IPv6 address (IPv4 clients arrive IPv4-mapped). With an empty hosts file the lookup fails
// rather than giving the numeric form, since no name server can be reached from the private
// network: the resolver answers "temporary failure".
std::string fallbackName(Loopback family);

// The lines of a text, each with its line feed; a last piece without one stays as it is.
std::vector<std::string> splitLines(std::string_view text);

// The error report line "<stream>: hGetLine: <rest>" of a client's stream, as a pattern.
std::string socketReportPattern(std::string_view rest);

// True when the whole text matches the extended regular expression.
bool matchesWhole(const std::string& text, const std::string& pattern);

// Each test runs its own server in network and mount namespaces of its own, with an empty
// hosts file so that no peer name is found unless the test maps one.
class TalvorenTest : public ::testing::Test {
  protected:
    TalvorenTest();
    void SetUp() override;
    void TearDown() override;

    // Replaces /etc/hosts for this process and the servers it starts.
    void useHosts(std::string_view content);
    // Starts the server and waits for it to listen.
    void startServer(const ServerOptions& options = {});
    // Interrupts the server and expects it to end by SIGINT.
    void interruptServer();

    struct Exchange {
        std::uint16_t port = 0;  // the client's own port
        Connection::Received reply;
    };
    // One client: sends the bytes, half-closes when asked, reads to the end.
    Exchange exchange(Loopback family, std::string_view bytes, bool halfClose = false);

    TempDir dir_;
    ServerProcess server_;
};

}  // namespace testsupport
