// Hostile and broken clients during a run of ordinary ones, and signals under load: the
// ordinary clients all get exact echoes, every failure is one whole report line, and only the
// interrupt ends the server, with every log line it took on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_clients.hpp"
#include "support/talvoren.hpp"

namespace reliability {
namespace {

using testsupport::Connection;

// The line of client i; every tenth holds each byte value but the line feed, so bytes 0 to 255
// reach the server and its log in every position over the run.
std::string mixedLine(std::size_t client) {
    std::string line = "mixed " + std::to_string(client) + " ";
    if (client % 10 == 0) {
        for (int value = 0; value < 256; ++value) {
            char byte = static_cast<char>((value + client) % 256);
            if (byte != '\n') line += byte;
        }
    }
    return line;
}

// A client's failure to see what it must, or an empty text.
using FaultClient = std::string (*)(std::size_t round);

std::string resetBeforeSending(std::size_t) {
    Connection client = Connection::open(Loopback::v6);
    if (!client.connected()) return "cannot connect";
    lingerZero(client.fd());
    return {};
}

std::string resetWhileSending(std::size_t round) {
    Connection client = Connection::open(Loopback::v4);
    if (!client.connected()) return "cannot connect";
    client.send(std::string(1000 + round % 20000, 'r'));
    lingerZero(client.fd());
    return {};
}

std::string resetAfterSending(std::size_t round) {
    Connection client = Connection::open(Loopback::v6);
    if (!client.connected()) return "cannot connect";
    client.send("reset after " + std::to_string(round) + "\n");
    lingerZero(client.fd());
    return {};
}

std::string closeWithoutSending(std::size_t) {
    Connection client = Connection::open(Loopback::v4);
    return client.connected() ? "" : "cannot connect";
}

std::string expectEcho(Connection& client, const std::string& echo) {
    Connection::Received reply = client.readToEnd();
    if (!reply.closed) return "no end of the echo";
    if (reply.data != echo) return "echo \"" + reply.data.substr(0, 80) + "\" for \"" + echo + "\"";
    return {};
}

std::string halfCloseAfterPartialLine(std::size_t round) {
    Connection client = Connection::open(Loopback::v6);
    if (!client.connected()) return "cannot connect";
    const std::string part = "half " + std::to_string(round);
    if (!client.send(part)) return "cannot send";
    client.halfClose();
    return expectEcho(client, part + "\n");
}

std::string onePieceAtATime(std::size_t round) {
    Connection client = Connection::open(Loopback::v4);
    if (!client.connected()) return "cannot connect";
    const std::string line = "one byte at a time " + std::to_string(round) + "\n";
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!client.send(line.substr(i, 1))) return "cannot send";
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
    }
    return expectEcho(client, line);
}

struct FaultKind {
    const char* name;
    FaultClient run;
    std::size_t rounds;  // in the release build
};

// The lines the server may write on standard error while it survives broken clients.
std::vector<std::string> survivableReports() {
    return {socketReport("hGetLine", "end of file"), socketReport("hGetLine", kVanished),
            socketReport("(commitBuffer|hClose)", kVanished)};
}

class Faults : public testsupport::TalvorenTest {
  protected:
    // Runs every kind on a thread of its own while the load runs on this one; each client of
    // the load and of the kinds must see what it expects.
    LoadResult runDuring(const std::vector<FaultKind>& kinds, const LoadOptions& load) {
        std::mutex lock;
        std::map<std::string, std::vector<std::string>> failures;
        std::vector<std::thread> threads;
        for (const FaultKind& kind : kinds) {
            threads.emplace_back([&, kind] {
                const std::size_t rounds = scaled(kind.rounds);
                for (std::size_t round = 0; round < rounds; ++round) {
                    std::string why = kind.run(round);
                    if (why.empty()) continue;
                    std::lock_guard<std::mutex> guard(lock);
                    failures[kind.name].push_back("round " + std::to_string(round) + ": " + why);
                }
            });
        }
        LoadResult result = runLoad(load);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(result.exact, load.connections) << result.summary();
        for (const auto& [kind, list] : failures)
            ADD_FAILURE() << kind << ": " << list.size() << " failures, first " << list.front();
        return result;
    }

    void expectServing() {
        EXPECT_TRUE(server_.running());
        Exchange after = exchange(Loopback::v6, "still serving\n");
        EXPECT_TRUE(after.reply.closed);
        EXPECT_EQ(after.reply.data, "still serving\n");
    }
};

// A client that keeps the server's echo unread: its receive window is tiny from the handshake on
// (the harness's connections set no option before connecting) and its line is just under the
// bound, so with the buffers capped the server's write of the echo waits while it lives.
class NeverReading {
  public:
    explicit NeverReading(Loopback family) {
        fd_ = socket(family == Loopback::v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int tiny = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        timeval bound{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == Loopback::v6) {
            auto& six = reinterpret_cast<sockaddr_in6&>(address);
            six = {AF_INET6, htons(3556), 0, in6addr_loopback, 0};
            length = sizeof six;
        } else {
            auto& four = reinterpret_cast<sockaddr_in&>(address);
            four.sin_family = AF_INET;
            four.sin_port = htons(3556);
            four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof four;
        }
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        constexpr std::size_t kLineBound = 1048576;
        const std::string line = std::string(kLineBound - 1, 'n') + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        sentLine_ = true;
    }
    ~NeverReading() {
        if (fd_ >= 0) close(fd_);
    }
    NeverReading(const NeverReading&) = delete;
    NeverReading& operator=(const NeverReading&) = delete;

    bool sentLine() const { return sentLine_; }

  private:
    int fd_ = -1;
    bool sentLine_ = false;
};

TEST_F(Faults, BrokenAndHostileClientsHarmNobodyElse) {
    constexpr int kSocketBuffers = 256 * 1024;
    if (std::string why = testsupport::limitTcpBuffers(kSocketBuffers); !why.empty())
        GTEST_SKIP() << "cannot cap the socket buffers: " << why;
    testsupport::ServerOptions options;
    options.environment = {"LC_ALL=C.UTF-8"};  // every byte value can be logged
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    constexpr std::size_t kNeverReading = 4;
    std::vector<std::unique_ptr<NeverReading>> neverReading;
    for (std::size_t i = 0; i < kNeverReading; ++i) {
        neverReading.push_back(
            std::make_unique<NeverReading>(i % 2 == 0 ? Loopback::v6 : Loopback::v4));
        EXPECT_TRUE(neverReading.back()->sentLine()) << "never-reading client " << i;
    }

    const std::vector<FaultKind> kinds = {
        {"reset before sending", resetBeforeSending, 300},
        {"reset while sending", resetWhileSending, 300},
        {"reset after sending", resetAfterSending, 300},
        {"close without sending", closeWithoutSending, 300},
        {"half-close after a partial line", halfCloseAfterPartialLine, 300},
        {"one byte at a time", onePieceAtATime, 30},
    };
    LoadOptions load;
    load.connections = scaled(10000);
    load.concurrency = 32;
    load.line = mixedLine;
    load.bound = scaledBound(120s);
    const LoadResult result = runDuring(kinds, load);
    const std::string echoFailed = socketReport("commitBuffer", kVanished);
    const std::size_t failedEchoes = countLines(server_.errors(), echoFailed);
    neverReading.clear();  // each close resets, for the echo left unread
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return countLines(server_.errors(), echoFailed) == kNeverReading; }, 10s))
        << "the echoes nobody read fail once their clients go: " << countReports(server_.errors());
    expectServing();

    interruptServer();
    const std::string errors = server_.errors();
    EXPECT_EQ(firstStrangeLine(errors, survivableReports()), "");
    // Each broken client gives at most one report, and a never-reading one only once it goes.
    std::size_t mayReport = kNeverReading;
    for (const FaultKind& kind : kinds)
        if (kind.run != halfCloseAfterPartialLine && kind.run != onePieceAtATime)
            mayReport += scaled(kind.rounds);
    EXPECT_LE(testsupport::splitLines(errors).size(), mayReport);
    EXPECT_LE(countLines(errors, socketReport("hGetLine", "end of file")),
              scaled(300));  // only the clients that close without sending
    EXPECT_EQ(failedEchoes, 0u) << "an echo failed while its client still lived";
    reportFigures("faults", result.summary() + "; reports: " + countReports(errors));
}

std::string interruptedLine(std::size_t client) {
    return "interrupted " + std::to_string(client);
}

TEST_F(Faults, InterruptDuringARateRunEndsByItWithEveryLogLineOnDisk) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    LoadOptions load;
    load.connections = scaled(20000);
    load.line = interruptedLine;
    load.bound = scaledBound(120s);
    const pid_t pid = server_.pid();
    load.progress = [&](std::size_t finished) {
        if (finished == load.connections / 2) kill(pid, SIGINT);
    };
    const LoadResult result = runLoad(load);
    const std::optional<int> status = server_.waitExit(scaledBound(10s));
    EXPECT_TRUE(testsupport::endedBySignal(status, SIGINT)) << testsupport::describeStatus(status);
    EXPECT_GE(result.exact, load.connections / 2) << result.summary();

    // Standard output is a file, so block-buffered: the lines of every client that got its
    // echo were handed over before it, and only the interrupt's flush puts them on disk.
    const std::string log = server_.output();
    EXPECT_EQ(compareLog(log, load, result, {}, true), "");
    EXPECT_EQ(firstStrangeLine(log, {std::string(testsupport::kStartupLine),
                                     "Recieved connection from \\((0,0,0,1|0,0,65535,2130706433)\\)"
                                     " on port [0-9]+\n",
                                     "Recieved data \"interrupted [0-9]+\" from client; "
                                     "echoing\\.\\.\n"}),
              "");
    EXPECT_EQ(server_.errors(), "");
    reportFigures("interrupt", result.summary() + "; " +
                                   std::to_string(testsupport::splitLines(log).size()) +
                                   " log lines on disk");
}

// Sends a line longer than one write of the echo and goes at once: the server's later writes
// meet a peer that is gone, which raises SIGPIPE.
std::string vanishBeforeTheEcho(std::size_t round) {
    Connection client = Connection::open(round % 2 == 0 ? Loopback::v6 : Loopback::v4);
    if (!client.connected()) return "cannot connect";
    client.send(std::string(65536 + round % 1000, 'v') + "\n");
    return {};
}

bool catchesSignal(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

TEST_F(Faults, ClientsThatVanishBeforeTheEchoNeverEndTheServer) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_TRUE(catchesSignal(server_.pid(), SIGPIPE));
    LoadOptions load;
    load.connections = scaled(5000);
    load.concurrency = 32;
    load.line = interruptedLine;
    load.bound = scaledBound(120s);
    const LoadResult result =
        runDuring({{"vanish before the echo", vanishBeforeTheEcho, 500}}, load);
    expectServing();

    interruptServer();
    const std::string errors = server_.errors();
    EXPECT_EQ(firstStrangeLine(errors, {socketReport("(commitBuffer|hClose)", kVanished)}), "");
    // A broken pipe from a write is the SIGPIPE the server survived.
    EXPECT_GT(countLines(errors, socketReport("(commitBuffer|hClose)",
                                              "resource vanished \\(Broken pipe\\)")),
              0u)
        << errors.substr(0, 2000);
    reportFigures("vanished", result.summary() + "; reports: " + countReports(errors));
}

}  // namespace
}  // namespace reliability
