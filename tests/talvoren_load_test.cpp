// Many clients at once: slow and silent ones hold up nobody, every client gets its own echo and
// two whole log lines, and running out of descriptors only delays service.
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/talvoren.hpp"

namespace testsupport {
namespace {

// Opens `count` clients that send nothing; fails the test when one cannot connect.
std::vector<Connection> openSilentClients(size_t count, Loopback family) {
    std::vector<Connection> clients;
    for (size_t i = 0; i < count; ++i) {
        clients.push_back(Connection::open(family));
        EXPECT_TRUE(clients.back().connected()) << "client " << i << " of " << count;
        if (!clients.back().connected()) break;
    }
    return clients;
}

// Processor time that the server uses while the test sleeps for a second.
std::chrono::milliseconds processorTimeOverASecond(ServerProcess& server) {
    const auto before = server.processorTime();
    std::this_thread::sleep_for(1s);
    return server.processorTime() - before;
}

// Waiting, for a connection or for a client's line, is sleeping: a server that polls or spins
// instead would use most of the second.
TEST_F(TalvorenTest, WaitingUsesNoProcessorTime) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection silent = Connection::open(Loopback::v6);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(exchange(Loopback::v4, "served\n").reply.data, "served\n");
    EXPECT_LT(processorTimeOverASecond(server_), 300ms);
    EXPECT_TRUE(silent.quietAndOpen());

    // The interrupt writes out the log of a thread that is still waiting too.
    const std::uint16_t port = silent.localPort();
    interruptServer();
    EXPECT_NE(server_.output().find(connectionLine(fallbackName(Loopback::v6), port)),
              std::string::npos)
        << server_.output();
}

// New connections that keep arriving do not starve a connection already accepted: its line is
// echoed while the stream goes on.
TEST_F(TalvorenTest, SteadyStreamOfConnectionsStarvesNobody) {
    constexpr int kMostConnections = 20000;
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection patient = Connection::open(Loopback::v6);
    ASSERT_TRUE(patient.connected());
    std::atomic<bool> stop = false;
    std::atomic<int> made = 0;
    std::thread stream([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!stop && made < kMostConnections && std::chrono::steady_clock::now() < deadline) {
            if (!Connection::open(Loopback::v4).connected()) break;
            ++made;
        }
    });
    const bool streaming = waitUntil([&] { return made >= 100; }, 10s);
    const bool sent = patient.send("patient\n");
    Connection::Received reply = patient.readToEnd(30s);
    const int madeWhenServed = made;
    stop = true;
    stream.join();

    EXPECT_TRUE(streaming) << "the stream of connections did not start";
    EXPECT_TRUE(sent);
    EXPECT_EQ(reply.data, "patient\n");
    EXPECT_LT(madeWhenServed, kMostConnections) << "served only once the stream had ended";
    EXPECT_TRUE(server_.running());
}

TEST_F(TalvorenTest, SilentClientHoldsUpNobody) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection slow = Connection::open(Loopback::v6);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send("half a li"));

    Exchange quick = exchange(Loopback::v4, "quick\n");
    EXPECT_TRUE(quick.reply.closed);
    EXPECT_EQ(quick.reply.data, "quick\n");
    EXPECT_TRUE(slow.quietAndOpen());

    ASSERT_TRUE(slow.send("ne\n"));
    Connection::Received late = slow.readToEnd();
    EXPECT_TRUE(late.closed);
    EXPECT_EQ(late.data, "half a line\n");

    interruptServer();
    const std::string log = server_.output();
    const std::string slowConnected = connectionLine(fallbackName(Loopback::v6), slow.localPort());
    const size_t slowAt = log.find(slowConnected);
    const size_t quickAt = log.find(connectionLine(fallbackName(Loopback::v4), quick.port));
    const size_t quickData = log.find(dataLine("quick"));
    const size_t slowData = log.find(dataLine("half a line"));
    ASSERT_NE(slowAt, std::string::npos) << log;
    ASSERT_NE(quickAt, std::string::npos) << log;
    EXPECT_LT(quickAt, quickData) << log;
    EXPECT_LT(quickData, slowData) << log;
    EXPECT_LT(slowAt, slowData) << log;
    EXPECT_EQ(splitLines(log).size(), 5u) << log;
    EXPECT_EQ(server_.errors(), "");
}

// A line of the longest length read whole, far more than the kernel's buffers hold.
std::string longestLine() {
    std::string line(1048576, ' ');
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char>('a' + (i * 11) % 26);
    return line;
}

enum class Reader { late, resets };

class TalvorenUnreadEcho : public TalvorenTest, public ::testing::WithParamInterface<Reader> {};

// A client that does not take up its long echo keeps its thread waiting to send, and holds up
// nobody else. Read late, the echo arrives whole; reset, it fails that thread alone.
TEST_P(TalvorenUnreadEcho, HoldsUpOnlyItsOwnThread) {
    if (std::string why = limitTcpBuffers(65536); !why.empty())
        GTEST_SKIP() << "cannot limit the TCP buffers: " << why;
    ASSERT_NO_FATAL_FAILURE(startServer());
    Connection stalled = Connection::open(Loopback::v6);
    ASSERT_TRUE(stalled.connected());
    const std::string line = longestLine();
    ASSERT_TRUE(stalled.send(line + "\n"));

    Exchange other = exchange(Loopback::v4, "meanwhile\n");
    EXPECT_EQ(other.reply.data, "meanwhile\n");
    EXPECT_TRUE(other.reply.closed);
    EXPECT_EQ(server_.errors(), "");
    EXPECT_EQ(connectionState(3556, stalled.localPort()), "01")
        << "the server is no longer sending the echo";

    if (GetParam() == Reader::late) {
        Connection::Received reply = stalled.readToEnd(30s);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.data.size(), line.size() + 1);
        EXPECT_TRUE(reply.data == line + "\n") << "echo differs";
        interruptServer();
        EXPECT_EQ(server_.errors(), "");
    } else {
        stalled.abort();
        const std::string report =
            "talvoren: <socket: [0-9]+>: commitBuffer: resource vanished \\(Connection reset by "
            "peer\\)\n";
        EXPECT_TRUE(waitUntil([&] { return matchesWhole(server_.errors(), report); }, 10s))
            << server_.errors();
        EXPECT_EQ(exchange(Loopback::v4, "after\n").reply.data, "after\n");
        interruptServer();
    }
    EXPECT_NE(server_.output().find(dataLine(line)), std::string::npos);
    EXPECT_NE(server_.output().find(dataLine("meanwhile")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Readers, TalvorenUnreadEcho,
                         ::testing::Values(Reader::late, Reader::resets), [](const auto& info) {
                             return info.param == Reader::late ? "readLate" : "resets";
                         });

// All clients are connected before any sends, so that every thread waits at the same time.
TEST_F(TalvorenTest, ConcurrentClientsEachGetTheirOwnEchoAndTwoWholeLines) {
    constexpr size_t kClients = 200;
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::vector<Connection> clients;
    std::vector<Loopback> families;
    for (size_t i = 0; i < kClients; ++i) {
        families.push_back(i % 2 == 0 ? Loopback::v6 : Loopback::v4);
        clients.push_back(Connection::open(families.back()));
        ASSERT_TRUE(clients.back().connected()) << "client " << i;
    }
    // A payload that names its client's port ties each data line to one connection line.
    auto payload = [&](size_t i) {
        return "client " + std::to_string(clients[i].localPort()) + " " +
               std::string(100 + i * 7, static_cast<char>('A' + i % 26));
    };
    for (size_t i = 0; i < kClients; ++i)
        ASSERT_TRUE(clients[i].send(payload(i) + "\n"));
    for (size_t i = 0; i < kClients; ++i) {
        Connection::Received reply = clients[i].readToEnd();
        EXPECT_TRUE(reply.closed) << "client " << i;
        EXPECT_EQ(reply.data, payload(i) + "\n") << "client " << i;
    }

    interruptServer();
    std::vector<std::string> lines = splitLines(server_.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kStartupLine);
    std::map<std::string, size_t> position;  // each expected line and where it stands
    for (size_t at = 1; at < lines.size(); ++at) {
        EXPECT_TRUE(position.emplace(lines[at], at).second) << "line twice: " << lines[at];
    }
    EXPECT_EQ(lines.size(), 1 + 2 * kClients);
    for (size_t i = 0; i < kClients; ++i) {
        auto connected =
            position.find(connectionLine(fallbackName(families[i]), clients[i].localPort()));
        auto data = position.find(dataLine(payload(i)));
        ASSERT_NE(connected, position.end()) << "no whole connection line for client " << i;
        ASSERT_NE(data, position.end()) << "no whole data line for client " << i;
        EXPECT_LT(connected->second, data->second) << "client " << i;
    }
    EXPECT_EQ(server_.errors(), "");
}

// No descriptor number is out of reach: far more than 1024 clients wait at once, and the
// newest as well as the oldest and the latest of them are still served.
TEST_F(TalvorenTest, OverAThousandSilentClientsAndANewOneIsServed) {
    constexpr size_t kSilent = 1200;
    constexpr rlim_t kServerLimit = 4096;
    if (std::string why = ensureFileLimit(kSilent + 200); !why.empty())
        GTEST_SKIP() << "this process cannot hold the clients: " << why;
    if (hardFileLimit() < kServerLimit)
        GTEST_SKIP() << "hard descriptor limit " << hardFileLimit() << " is below " << kServerLimit;
    ServerOptions options;
    options.fileLimit = kServerLimit;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    std::vector<Connection> silent = openSilentClients(kSilent, Loopback::v6);
    ASSERT_EQ(silent.size(), kSilent);

    Exchange fresh = exchange(Loopback::v4, "fresh\n");
    EXPECT_TRUE(fresh.reply.closed);
    EXPECT_EQ(fresh.reply.data, "fresh\n");
    for (size_t i : {size_t{0}, kSilent / 2, kSilent - 1}) {
        EXPECT_TRUE(silent[i].quietAndOpen()) << "silent client " << i;
        ASSERT_TRUE(silent[i].send("at last " + std::to_string(i) + "\n"));
        Connection::Received reply = silent[i].readToEnd();
        EXPECT_EQ(reply.data, "at last " + std::to_string(i) + "\n");
        EXPECT_TRUE(reply.closed);
    }
    EXPECT_TRUE(silent[1].quietAndOpen());
    EXPECT_TRUE(server_.running());

    interruptServer();
    const std::string log = server_.output();
    EXPECT_EQ(splitLines(log).size(), 1 + kSilent + 1 + 4);
    EXPECT_NE(log.find(connectionLine(fallbackName(Loopback::v6), silent.back().localPort())),
              std::string::npos);
    EXPECT_EQ(server_.errors(), "");
}

// Out of descriptors the server reports each failed accept and tries again later; once the
// silent clients go, their descriptors come back and a new client is served.
TEST_F(TalvorenTest, RunningOutOfDescriptorsOnlyDelaysService) {
    constexpr rlim_t kServerLimit = 32;
    const std::string exhausted = "talvoren: accept: resource exhausted (Too many open files)\n";
    if (std::string why = checkFileLimitEnforced(); !why.empty()) GTEST_SKIP() << why;
    ServerOptions options;
    options.fileLimit = kServerLimit;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    std::vector<Connection> silent = openSilentClients(kServerLimit + 8, Loopback::v6);
    ASSERT_EQ(silent.size(), kServerLimit + 8);
    ASSERT_TRUE(server_.waitForErrors(exhausted)) << server_.errors();
    // A second report proves that the server went on after the first.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string errors = server_.errors();
            return errors.find(exhausted) != errors.rfind(exhausted);
        },
        10s))
        << server_.errors();
    EXPECT_TRUE(server_.running());
    // Its retries are timed waits, not a busy loop.
    EXPECT_LT(processorTimeOverASecond(server_), 500ms);

    silent.clear();
    Exchange after = exchange(Loopback::v4, "after\n");
    EXPECT_TRUE(after.reply.closed);
    EXPECT_EQ(after.reply.data, "after\n");
    ASSERT_TRUE(server_.running()) << describeStatus(server_.waitExit(0ms)) << "; stderr:\n"
                                   << server_.errors();

    interruptServer();
    EXPECT_NE(server_.output().find(dataLine("after")), std::string::npos);
    const std::regex endOfFile(socketReportPattern("end of file"), std::regex::extended);
    for (const std::string& line : splitLines(server_.errors())) {
        EXPECT_TRUE(line == exhausted || std::regex_match(line, endOfFile)) << line;
    }
}

}  // namespace
}  // namespace testsupport
