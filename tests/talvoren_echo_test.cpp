// One client at a time: what it gets back, and the two log lines that the server writes.
#include <locale.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "support/talvoren.hpp"

namespace testsupport {
namespace {

// How the client ends its side once it has sent its bytes.
enum class Ending { keepOpen, halfClose, reset };

struct EchoCase {
    std::string label;
    std::string sent;
    Ending ending;
    std::string echo;
    std::optional<std::string> line;  // the line logged; none when the read fails
    std::string report = {};          // what the failed read reports, as a pattern
};

void PrintTo(const EchoCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenEcho : public TalvorenTest,
                     public ::testing::WithParamInterface<std::tuple<EchoCase, Loopback>> {};

// The reply, the connection line with the fallback name and the client's own port, the data
// line byte for byte, and on a failed read the report line; nothing else on either stream.
TEST_P(TalvorenEcho, RepliesAndLogsExactly) {
    const auto& [c, family] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection client = Connection::open(family);
    ASSERT_TRUE(client.connected());
    const std::uint16_t port = client.localPort();
    ASSERT_TRUE(client.send(c.sent));
    if (c.ending == Ending::reset) {
        client.abort();
    } else {
        if (c.ending == Ending::halfClose) client.halfClose();
        // Released after its failure, a stream is closed all the same.
        Connection::Received reply = client.readToEnd();
        EXPECT_TRUE(reply.closed) << "connection still open; got " << reply.data.size();
        EXPECT_EQ(reply.data, c.echo);
    }
    std::string log = std::string(kStartupLine) + connectionLine(fallbackName(family), port);
    if (c.line) {
        log += dataLine(*c.line);
        // Block-buffered, the log is still held back.
        EXPECT_EQ(server_.output(), "");
    } else {
        EXPECT_TRUE(server_.waitForErrors("hGetLine")) << server_.errors();
        // The failed thread's boundary writes the log out before its report.
        EXPECT_EQ(server_.output(), log);
    }

    interruptServer();
    EXPECT_EQ(server_.output(), log);
    if (c.line) {
        EXPECT_EQ(server_.errors(), "");
    } else {
        EXPECT_TRUE(matchesWhole(server_.errors(), socketReportPattern(c.report)))
            << server_.errors();
    }
}

const std::string kQuoted = R"(say "hi" \n \\ \")";

INSTANTIATE_TEST_SUITE_P(
    Lines, TalvorenEcho,
    ::testing::Combine(
        ::testing::Values(
            EchoCase{"carriageReturnKept", "abc\r\n", Ending::keepOpen, "abc\r\n", "abc\r"},
            EchoCase{"loneLineFeed", "\n", Ending::keepOpen, "\n", ""},
            EchoCase{"onlyFirstOfTwoLines", "first\nsecond\n", Ending::keepOpen, "first\n",
                     "first"},
            EchoCase{"bytesThenHalfClose", "no end", Ending::halfClose, "no end\n", "no end"},
            EchoCase{"quotesAndBackslashesUnescaped", kQuoted + "\n", Ending::keepOpen,
                     kQuoted + "\n", kQuoted},
            EchoCase{"tabsAndControlBytes", "\t\x01\x7f\x1b[0m x\n", Ending::keepOpen,
                     "\t\x01\x7f\x1b[0m x\n", "\t\x01\x7f\x1b[0m x"},
            EchoCase{"closeAtOnce", "", Ending::halfClose, "", std::nullopt, "end of file"},
            EchoCase{"resetBeforeLineFeed", "unfinished", Ending::reset, "", std::nullopt,
                     "resource vanished \\(Connection reset by peer\\)"}),
        ::testing::Values(Loopback::v6, Loopback::v4)),
    [](const auto& info) {
        return std::get<0>(info.param).label +
               (std::get<1>(info.param) == Loopback::v6 ? "_v6" : "_v4");
    });

struct LocaleCase {
    std::string label;
    std::string locale;
    std::string sent;
    std::string echo;
    std::string logged;  // everything after the connection line
    std::string errors;
};

void PrintTo(const LocaleCase& c, std::ostream* out) {
    *out << c.label;
}

std::string bytesButLineFeedBelow(int end) {
    std::string bytes;
    for (int b = 0; b < end; ++b)
        if (b != '\n') bytes += static_cast<char>(b);
    return bytes;
}

std::string allBytesButLineFeed() {
    return bytesButLineFeedBelow(256);
}
std::string lowBytesButLineFeed() {
    return bytesButLineFeedBelow(128);
}

// Each byte as the character of the same code, in UTF-8.
std::string latin1ToUtf8(const std::string& bytes) {
    std::string text;
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            text += static_cast<char>(b);
        } else {
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

class TalvorenLocale : public TalvorenTest, public ::testing::WithParamInterface<LocaleCase> {};

// The log is converted to the locale's character set, the echo never is. A character that the
// set cannot represent cuts the log line before it and fails the thread before its echo; the
// stream is then released, which closes the connection.
TEST_P(TalvorenLocale, ConvertsTheLogButNotTheEcho) {
    const LocaleCase& c = GetParam();
    locale_t probe = newlocale(LC_CTYPE_MASK, c.locale.c_str(), nullptr);
    if (probe == nullptr) GTEST_SKIP() << "locale " << c.locale << " is not installed";
    freelocale(probe);
    ServerOptions options;
    options.environment = {"LC_ALL=" + c.locale};
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    Exchange got = exchange(Loopback::v6, c.sent);
    EXPECT_TRUE(got.reply.closed);
    EXPECT_EQ(got.reply.data, c.echo);
    const std::string log =
        std::string(kStartupLine) + connectionLine(fallbackName(Loopback::v6), got.port) + c.logged;
    if (!c.errors.empty()) {
        EXPECT_TRUE(server_.waitForErrors(c.errors)) << server_.errors();
        // The failed thread's boundary writes out what the log holds, the cut line included.
        EXPECT_EQ(server_.output(), log);
    }

    interruptServer();
    EXPECT_EQ(server_.output(), log);
    EXPECT_EQ(server_.errors(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, TalvorenLocale,
    ::testing::Values(
        LocaleCase{"utf8", "C.utf8", "caf\xE9\n", "caf\xE9\n", dataLine("caf\xC3\xA9"), ""},
        LocaleCase{"utf8AllBytes", "C.utf8", allBytesButLineFeed() + "\n",
                   allBytesButLineFeed() + "\n", dataLine(latin1ToUtf8(allBytesButLineFeed())), ""},
        LocaleCase{"asciiLowBytes", "C", lowBytesButLineFeed() + "\n", lowBytesButLineFeed() + "\n",
                   dataLine(lowBytesButLineFeed()), ""},
        LocaleCase{"ascii", "C", "caf\xE9\n", "", "Recieved data \"caf",
                   "talvoren: <stdout>: commitBuffer: invalid argument (Invalid or incomplete "
                   "multibyte or wide character)\n"}),
    [](const auto& info) { return info.param.label; });

// Distinct letters, so that a lost, doubled or reordered piece shows.
std::string lineOf(size_t length) {
    std::string line(length, ' ');
    for (size_t i = 0; i < length; ++i)
        line[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return line;
}

class TalvorenLongLine : public TalvorenTest, public ::testing::WithParamInterface<size_t> {};

// Data lines that just fit in one piece handed to standard output (2007) and just do not;
// echoes one byte short of the stream's buffer, exactly its size and one over; up to the longest
// line the server reads whole.
TEST_P(TalvorenLongLine, IsEchoedAndLoggedWhole) {
    const std::string line = lineOf(GetParam());
    ASSERT_NO_FATAL_FAILURE(startServer());
    Exchange got = exchange(Loopback::v6, line + "\n");
    EXPECT_TRUE(got.reply.closed);
    EXPECT_EQ(got.reply.data.size(), line.size() + 1);
    EXPECT_TRUE(got.reply.data == line + "\n") << "echo differs";

    interruptServer();
    EXPECT_TRUE(server_.output() == std::string(kStartupLine) +
                                        connectionLine(fallbackName(Loopback::v6), got.port) +
                                        dataLine(line))
        << "log differs; its size " << server_.output().size();
    EXPECT_EQ(server_.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Lengths, TalvorenLongLine,
                         ::testing::Values(2007, 2008, 8094, 8095, 8096, 100000, 1048576),
                         [](const auto& info) { return std::to_string(info.param); });

// The longest line read whole has 1,048,576 bytes; one more fails the read without an echo and
// closes the connection, and the server goes on serving.
TEST_F(TalvorenTest, LineOverTheBoundIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection client = Connection::open(Loopback::v6);
    ASSERT_TRUE(client.connected());
    const std::uint16_t port = client.localPort();
    client.send(lineOf(1048577) + "\n");  // may fail once the server has closed
    Connection::Received reply = client.readToEnd();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
    EXPECT_TRUE(server_.waitForErrors("line too long")) << server_.errors();

    Exchange next = exchange(Loopback::v4, "still here\n");
    EXPECT_EQ(next.reply.data, "still here\n");

    interruptServer();
    EXPECT_EQ(server_.output(),
              std::string(kStartupLine) + connectionLine(fallbackName(Loopback::v6), port) +
                  connectionLine(fallbackName(Loopback::v4), next.port) + dataLine("still here"));
    EXPECT_TRUE(matchesWhole(server_.errors(),
                             socketReportPattern("resource exhausted \\(line too long\\)")))
        << server_.errors();
}

struct NameCase {
    std::string label;
    std::string hosts;
    Loopback family;
    std::string name;  // as logged in C.utf8
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenPeerName : public TalvorenTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TalvorenPeerName, ComesFromTheHostsFile) {
    const NameCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(useHosts(c.hosts));
    ServerOptions options;
    options.environment = {"LC_ALL=C.utf8"};
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    Exchange got = exchange(c.family, "named\n");
    EXPECT_EQ(got.reply.data, "named\n");

    interruptServer();
    EXPECT_EQ(server_.output(),
              std::string(kStartupLine) + connectionLine(c.name, got.port) + dataLine("named"));
}

// The IPv6 listener looks up every peer as an IPv6 address, so an IPv4 client is found only
// under its IPv4-mapped address; an entry for 127.0.0.1 alone does not match and the lookup
// fails, leaving the four-word form.
INSTANTIATE_TEST_SUITE_P(
    Hosts, TalvorenPeerName,
    ::testing::Values(NameCase{"sixFound", "::1 six.peer.test\n", Loopback::v6, "six.peer.test"},
                      NameCase{"mappedFound", "::ffff:127.0.0.1 four.peer.test\n", Loopback::v4,
                               "four.peer.test"},
                      NameCase{"plainFourEntryUnused", "127.0.0.1 four.peer.test\n", Loopback::v4,
                               "(0,0,65535,2130706433)"},
                      NameCase{"firstNameOfTheEntry", "::1 first.peer.test second.peer.test\n",
                               Loopback::v6, "first.peer.test"},
                      NameCase{"byteAboveAsciiKept", "::1 caf\xE9.peer.test\n", Loopback::v6,
                               "caf\xC3\xA9.peer.test"}),
    [](const auto& info) { return info.param.label; });

// A peer name that the locale cannot show fails its thread before the line is read: the client
// gets nothing, and the released stream closes the connection.
TEST_F(TalvorenTest, PeerNameThatTheLocaleCannotShowEndsItsThread) {
    ASSERT_NO_FATAL_FAILURE(useHosts("::1 caf\xE9.peer.test\n"));
    ServerOptions options;
    options.environment = {"LC_ALL=C"};
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    Exchange got = exchange(Loopback::v6, "unread\n");
    EXPECT_TRUE(got.reply.closed);
    EXPECT_EQ(got.reply.data, "");
    const std::string report =
        "talvoren: <stdout>: commitBuffer: invalid argument (Invalid or incomplete multibyte or "
        "wide character)\n";
    EXPECT_TRUE(server_.waitForErrors(report)) << server_.errors();

    interruptServer();
    EXPECT_EQ(server_.output(), std::string(kStartupLine) + "Recieved connection from caf");
    EXPECT_EQ(server_.errors(), report);
}

struct FourCase {
    std::string label;
    std::string hosts;
    const char* source;  // the client's own address; loopback when null
    std::string name;
};

void PrintTo(const FourCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenFourListener : public TalvorenTest, public ::testing::WithParamInterface<FourCase> {};

// With no IPv6 on the host the listener is IPv4 only: it names peers by a reverse host lookup,
// or by the dotted-decimal address when that finds nothing.
TEST_P(TalvorenFourListener, NamesPeersByHostLookup) {
    const FourCase& c = GetParam();
    if (std::string why = makeIpv4Only("192.0.2.7"); !why.empty())
        GTEST_SKIP() << "cannot make the network IPv4 only: " << why;
    ASSERT_NO_FATAL_FAILURE(useHosts(c.hosts));
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_FALSE(Connection::open(Loopback::v6, 3556, 2s).connected());

    Connection client = Connection::open(Loopback::v4, 3556, 10s, c.source);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("four\n"));
    Connection::Received reply = client.readToEnd();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "four\n");

    interruptServer();
    EXPECT_EQ(server_.output(), std::string(kStartupLine) +
                                    connectionLine(c.name, client.localPort()) + dataLine("four"));
    EXPECT_EQ(server_.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TalvorenFourListener,
    ::testing::Values(FourCase{"loopbackDotted", "", nullptr, "127.0.0.1"},
                      FourCase{"unknownSourceDotted", "", "192.0.2.7", "192.0.2.7"},
                      FourCase{"loopbackFound", "127.0.0.1 four.peer.test\n", nullptr,
                               "four.peer.test"},
                      FourCase{"officialNameFound", "192.0.2.7 seven.peer.test alias.peer.test\n",
                               "192.0.2.7", "seven.peer.test"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace testsupport
