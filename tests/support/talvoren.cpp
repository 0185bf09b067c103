/*
 * Ties the helpers into a test fixture for one server and builds the texts that tests expect from
 * it. SetUp enters fresh namespaces and hides /etc/hosts behind an empty file; a test may then map
 * names, start the server and talk to it through exchange. TearDown stops the server before the
 * mounts are taken back.
 */
#include "support/talvoren.hpp"

#include <signal.h>

#include <regex>

namespace testsupport {

std::string connectionLine(std::string_view name, unsigned port) {
    return "Recieved connection from " + std::string(name) + " on port " + std::to_string(port) +
           "\n";
}

std::string dataLine(std::string_view line) {
    return "Recieved data \"" + std::string(line) + "\" from client; echoing..\n";
}

std::string fallbackName(Loopback family) {
    return family == Loopback::v6 ? "(0,0,0,1)" : "(0,0,65535,2130706433)";
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Counts the line feed in, so "a\nb" gives "a\n" and "b", and an empty text gives no
        // lines.
        size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

std::string socketReportPattern(std::string_view rest) {
    // The rest goes in unescaped, so its special characters act as pattern syntax.
    return "talvoren: <socket: [0-9]+>: hGetLine: " + std::string(rest) + "\n";
}

bool matchesWhole(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern, std::regex::extended));
}

// dir_ is declared before server_, so its path exists here, and the server is destroyed before the
// directory is removed.
TalvorenTest::TalvorenTest() : server_(TALVOREN_PATH, dir_.path()) {}

void TalvorenTest::SetUp() {
    if (std::string why = enterPrivateNetwork(); !why.empty())
        GTEST_SKIP() << "cannot isolate the server in namespaces of its own: " << why;
    ASSERT_NO_FATAL_FAILURE(useHosts(""));
}

void TalvorenTest::TearDown() {
    server_.kill();
    undoBindMounts();
}

void TalvorenTest::useHosts(std::string_view content) {
    // Another call rewrites the same file and binds it once more; the undo list then holds the
    // target twice.
    std::string why = bindOver(dir_.write("hosts", content), "/etc/hosts");
    if (!why.empty()) GTEST_SKIP() << "cannot replace /etc/hosts: " << why;
}

void TalvorenTest::startServer(const ServerOptions& options) {
    std::string why = server_.start(options);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(server_.waitListening())
        << "no listener on port 3556; server " << describeStatus(server_.waitExit(0ms))
        << ", stderr: " << server_.errors();
}

void TalvorenTest::interruptServer() {
    std::optional<int> status = server_.interrupt();
    EXPECT_TRUE(endedBySignal(status, SIGINT)) << describeStatus(status);
}

TalvorenTest::Exchange TalvorenTest::exchange(Loopback family, std::string_view bytes,
                                              bool halfClose) {
    Exchange result;
    Connection client = Connection::open(family);
    EXPECT_TRUE(client.connected()) << "cannot connect to " << loopbackName(family);
    // Returns by hand, since gtest's ASSERT macros need a void function; the caller gets port 0
    // and an empty reply.
    if (!client.connected()) return result;
    result.port = client.localPort();
    EXPECT_TRUE(client.send(bytes)) << "cannot send " << bytes.size() << " bytes";
    if (halfClose) client.halfClose();
    // Without the half-close, this returns early only if the server ends the stream itself;
    // otherwise it lasts the full default bound.
    result.reply = client.readToEnd();
    return result;
}

}  // namespace testsupport
