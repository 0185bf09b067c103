// Exhaustion: of descriptors, by thousands of silent clients, and of memory by lines over the
// bound. Service only waits while the resource is short, and nothing stays used afterwards.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "reliability_clients.hpp"
#include "support/talvoren.hpp"

namespace reliability {
namespace {

using testsupport::Connection;

class Exhaustion : public testsupport::TalvorenTest {
  protected:
    // Opens `count` clients that send nothing, alternating the families.
    std::vector<Connection> openSilent(std::size_t count) {
        std::vector<Connection> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(Connection::open(i % 2 == 0 ? Loopback::v6 : Loopback::v4));
            if (!clients.back().connected()) {
                ADD_FAILURE() << "silent client " << i << " of " << count << " cannot connect";
                clients.pop_back();
                break;
            }
        }
        return clients;
    }

    // Each silent client at last sends its line and must get it back; gives the clients served.
    std::vector<ServedClient> serveSilent(std::vector<Connection>& clients) {
        std::vector<ServedClient> served;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string line = "silent " + std::to_string(i);
            served.push_back(
                {i % 2 == 0 ? Loopback::v6 : Loopback::v4, clients[i].localPort(), line});
            EXPECT_TRUE(clients[i].send(line + "\n"));
            Connection::Received reply = clients[i].readToEnd();
            EXPECT_EQ(reply.data, line + "\n") << "silent client " << i;
            EXPECT_TRUE(reply.closed) << "silent client " << i;
        }
        return served;
    }
};

std::string servedLine(std::size_t client) {
    return "served " + std::to_string(client);
}

TEST_F(Exhaustion, SilentClientsHoldUpNobodyAndAllGetTheirEchoAtLast) {
    constexpr std::size_t kSilent = 2000;
    if (std::string why = testsupport::ensureFileLimit(kSilent + 500); !why.empty())
        GTEST_SKIP() << "this process cannot hold the silent clients: " << why;
    if (testsupport::hardFileLimit() < 8192)
        GTEST_SKIP() << "hard descriptor limit " << testsupport::hardFileLimit()
                     << " is below the server's 8192";
    testsupport::ServerOptions options;
    options.fileLimit = 8192;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    const pid_t pid = server_.pid();
    const long descriptorsBefore = openDescriptors(pid);
    const long residentBefore = residentKiB(pid);
    std::vector<Connection> silent = openSilent(kSilent);
    ASSERT_EQ(silent.size(), kSilent);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return openDescriptors(pid) == descriptorsBefore + long{kSilent}; }, 10s))
        << openDescriptors(pid) << " descriptors, " << descriptorsBefore << " before";
    // A thread that waits for its line holds no buffer: the server holds tens of thousands.
    const long bytesEach = (residentKiB(pid) - residentBefore) * 1024 / long{kSilent};
    if (!sanitized()) {
        EXPECT_LT(bytesEach, 1024);
    }

    LoadOptions load;
    load.connections = scaled(20000);
    load.line = servedLine;
    load.bound = scaledBound(120s);
    const LoadResult result = runLoad(load);
    EXPECT_EQ(result.exact, load.connections) << result.summary();
    for (std::size_t i = 0; i < silent.size(); i += 97)
        EXPECT_TRUE(silent[i].quietAndOpen()) << "silent client " << i;

    const std::vector<ServedClient> served = serveSilent(silent);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return openDescriptors(pid) == descriptorsBefore; }, 10s))
        << openDescriptors(pid) << " descriptors, " << descriptorsBefore << " before";
    reportFigures("silent", std::to_string(kSilent) + " silent clients held, " +
                                std::to_string(bytesEach) + " bytes of memory each; " +
                                result.summary());

    interruptServer();
    EXPECT_EQ(compareLog(server_.output(), load, result, served), "");
    EXPECT_EQ(server_.errors(), "");
}

// More silent clients than the server has descriptors: clients that come meanwhile wait in the
// listen queue, and once the silent ones go every one of them gets its echo.
TEST_F(Exhaustion, OutOfDescriptorsClientsWaitAndNoneIsLost) {
    constexpr rlim_t kServerLimit = 64;
    const std::string exhausted = "talvoren: accept: resource exhausted (Too many open files)\n";
    const std::string exhaustedForm = literal(exhausted);
    testsupport::ServerOptions options;
    options.fileLimit = kServerLimit;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    std::vector<Connection> silent = openSilent(kServerLimit + 16);
    ASSERT_TRUE(server_.waitForErrors(exhausted)) << server_.errors();

    // Fewer than the listen queue holds, so that none of them is refused.
    LoadOptions load;
    load.connections = 100;
    load.concurrency = 50;
    load.line = servedLine;
    load.bound = scaledBound(60s);
    LoadResult result;
    std::thread clients([&] { result = runLoad(load); });
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return countLines(server_.errors(), exhaustedForm) >= 3; }, 10s))
        << server_.errors();
    EXPECT_TRUE(server_.running());
    silent.clear();
    clients.join();
    EXPECT_EQ(result.exact, load.connections) << result.summary();
    EXPECT_TRUE(server_.running());
    reportFigures("descriptors", result.summary() + "; reports: " + countReports(server_.errors()));

    interruptServer();
    EXPECT_EQ(firstStrangeLine(server_.errors(),
                               {exhaustedForm, socketReport("hGetLine", "end of file")}),
              "");
    EXPECT_EQ(compareLog(server_.output(), load, result, {}, true), "");
}

// Twenty clients at once send a line over the bound: each gets the report and no echo, and the
// memory the lines took is given back.
TEST_F(Exhaustion, LinesOverTheBoundFromManyClientsCostNothingAfterwards) {
    constexpr std::size_t kClients = 20;
    constexpr std::size_t kRounds = 5;
    constexpr std::size_t kLineBound = 1048576;
    // Most of each line goes first, so that the server holds all twenty parts at once.
    const std::string first(kLineBound - 65536, 'o');
    const std::string rest = std::string(65536 + 4096, 'o') + "\n";
    ASSERT_NO_FATAL_FAILURE(startServer());
    const pid_t pid = server_.pid();
    Exchange warm = exchange(Loopback::v6, "warm\n");
    EXPECT_EQ(warm.reply.data, "warm\n");
    const long residentBefore = residentKiB(pid);

    std::vector<long> residentAfter;
    long held = 0;
    std::size_t echoed = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        std::vector<Connection::Received> replies(kClients);
        std::latch sentFirst(kClients);
        std::latch goOn(1);
        for (std::size_t i = 0; i < kClients; ++i) {
            threads.emplace_back([&, i] {
                Connection client = Connection::open(i % 2 == 0 ? Loopback::v6 : Loopback::v4);
                bool sent = client.connected() && client.send(first);
                sentFirst.count_down();
                goOn.wait();
                if (!sent) return;
                client.send(rest);  // may fail: the server stops reading at the bound
                replies[i] = client.readToEnd();
            });
        }
        sentFirst.wait();
        // The server takes in the parts as they arrive; its memory shows them held at once.
        testsupport::waitUntil(
            [&] {
                held = std::max(held, residentKiB(pid));
                return held > residentBefore + long{kClients} * 900;
            },
            10s);
        goOn.count_down();
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < kClients; ++i) {
            EXPECT_TRUE(replies[i].closed) << "round " << round << " client " << i;
            echoed += replies[i].data.empty() ? 0 : 1;
        }
        Exchange after = exchange(Loopback::v4, "after " + std::to_string(round) + "\n");
        EXPECT_EQ(after.reply.data, "after " + std::to_string(round) + "\n");
        residentAfter.push_back(residentKiB(pid));
    }
    EXPECT_EQ(echoed, 0u);
    std::string figures = "resident KiB before " + std::to_string(residentBefore) +
                          ", with the parts held " + std::to_string(held) + ", after rounds";
    for (long kib : residentAfter) {
        figures += ' ';
        figures += std::to_string(kib);
    }
    reportFigures("over the bound", figures);
    // The allocator may keep a few freed lines' worth, never most of them, and keeps no more
    // round by round; lines that stayed would add all twenty each round.
    if (!sanitized()) {
        const long taken = held - residentBefore;
        EXPECT_GT(taken, long{kClients} * 900) << figures;
        long highest = 0;
        for (std::size_t round = 0; round < kRounds; ++round) {
            EXPECT_LT(residentAfter[round] - residentBefore, taken / 2) << figures;
            if (round + 1 == kRounds) {
                EXPECT_LE(residentAfter[round], highest + 2048) << figures;
            }
            highest = std::max(highest, residentAfter[round]);
        }
    }
    EXPECT_TRUE(server_.running());

    interruptServer();
    EXPECT_EQ(countLines(server_.errors(),
                         socketReport("hGetLine", "resource exhausted \\(line too long\\)")),
              kClients * kRounds)
        << server_.errors();
    EXPECT_EQ(
        firstStrangeLine(server_.errors(),
                         {socketReport("hGetLine", "resource exhausted \\(line too long\\)")}),
        "");
}

}  // namespace
}  // namespace reliability
