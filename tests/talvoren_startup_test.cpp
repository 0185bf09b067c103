// Start-up of the server: when its start-up line appears, how an interrupt ends it, and the
// start-up failures that end it with status 1.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/talvoren.hpp"

namespace testsupport {
namespace {

struct StartCase {
    std::string label;
    std::vector<std::string> args;
    bool ignoreInterrupt = false;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenStartUp : public TalvorenTest, public ::testing::WithParamInterface<StartCase> {};

// With standard output in a file the line waits in its buffer; one interrupt writes it out and
// ends the process by that very signal, whatever the arguments and an inherited SIG_IGN.
TEST_P(TalvorenStartUp, LineWaitsInBufferUntilInterruptFlushesIt) {
    ServerOptions options;
    options.args = GetParam().args;
    options.ignoreInterrupt = GetParam().ignoreInterrupt;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    // A short look: a block-buffered line must not show up by itself.
    EXPECT_FALSE(waitUntil([&] { return !server_.output().empty(); }, 300ms))
        << "written before any flush: " << server_.output();

    interruptServer();
    EXPECT_EQ(server_.output(), kStartupLine);
    EXPECT_EQ(server_.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, TalvorenStartUp,
                         ::testing::Values(StartCase{"none", {}},
                                           StartCase{"portOption", {"--port", "4000"}},
                                           StartCase{"help", {"-h", "--help"}},
                                           StartCase{"emptyAndBlank", {"", " ", "3557"}},
                                           StartCase{"interruptIgnoredAtStart", {}, true}),
                         [](const auto& info) { return info.param.label; });

// On a terminal standard output is line-buffered: every line is there without any flush.
TEST_F(TalvorenTest, LinesAppearAtOnceOnATerminal) {
    ServerOptions options;
    options.stdoutTerminal = true;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    EXPECT_TRUE(server_.waitForOutput(std::string(kStartupLine)))
        << "terminal got: " << server_.output();
    EXPECT_TRUE(server_.running());

    // Each log line goes out at its line feed, so both arrive without any flush.
    Exchange got = exchange(Loopback::v6, "seen\n");
    EXPECT_EQ(got.reply.data, "seen\n");
    const std::string log = std::string(kStartupLine) +
                            connectionLine(fallbackName(Loopback::v6), got.port) + dataLine("seen");
    EXPECT_TRUE(server_.waitForOutput(log)) << "terminal got: " << server_.output();

    interruptServer();
    EXPECT_EQ(server_.output(), log);
}

// The server closes each connection first, which leaves its port with connections in TIME_WAIT;
// address reuse lets the next server bind all the same.
TEST_F(TalvorenTest, RestartsWhileClosedConnectionsLinger) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_EQ(exchange(Loopback::v6, "once\n").reply.data, "once\n");
    interruptServer();
    ASSERT_TRUE(hasSocketInState(3556, "06")) << "no connection lingers on the port";

    ASSERT_NO_FATAL_FAILURE(startServer());
    Exchange again = exchange(Loopback::v6, "twice\n");
    EXPECT_EQ(again.reply.data, "twice\n");
    interruptServer();
    EXPECT_EQ(server_.output(), std::string(kStartupLine) +
                                    connectionLine(fallbackName(Loopback::v6), again.port) +
                                    dataLine("twice"));
    EXPECT_EQ(server_.errors(), "");
}

enum class Obstacle { portTaken, noTcpProtocol };

struct FailureCase {
    std::string label;
    Obstacle obstacle;
    std::string report;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenStartUpFailure : public TalvorenTest,
                               public ::testing::WithParamInterface<FailureCase> {
  protected:
    std::vector<Listener> holders_;
};

TEST_P(TalvorenStartUpFailure, ReportsAndExitsWithStatusOne) {
    switch (GetParam().obstacle) {
        case Obstacle::portTaken:
            // Both families, so the port is taken whichever listener the server chooses.
            holders_.push_back(Listener::open(Loopback::v6, 3556, true));
            holders_.push_back(Listener::open(Loopback::v4, 3556));
            for (const auto& holder : holders_)
                ASSERT_TRUE(holder.listening());
            break;
        case Obstacle::noTcpProtocol: {
            std::string why = bindOver(dir_.write("protocols", ""), "/etc/protocols");
            if (!why.empty()) GTEST_SKIP() << "cannot replace /etc/protocols: " << why;
            break;
        }
    }
    ASSERT_EQ(server_.start(), "");
    std::optional<int> status = server_.waitExit();
    EXPECT_TRUE(exitedWith(status, 1)) << describeStatus(status);
    EXPECT_EQ(server_.errors(), GetParam().report);
    EXPECT_EQ(server_.output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, TalvorenStartUpFailure,
    ::testing::Values(
        FailureCase{"portTaken", Obstacle::portTaken,
                    "talvoren: bind: resource busy (Address already in use)\n"},
        FailureCase{"noTcpProtocol", Obstacle::noTcpProtocol,
                    "talvoren: getProtocolByName: does not exist (no such protocol name: tcp)\n"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace testsupport
