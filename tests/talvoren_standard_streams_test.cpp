// The standard streams at their edges: an interrupt while a report waits for a full standard
// output, a server started with standard descriptors closed, and one out of descriptors with
// them closed or open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/syscall_filter.hpp"
#include "support/talvoren.hpp"

namespace testsupport {
namespace {

// A descriptor of the test's, closed at the latest when it goes.
class OwnedDescriptor {
  public:
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Writes a known filler into the pipe until it takes no more, and gives the filler. Whole pages
// first, then single bytes, so that no page keeps room for a few bytes of the server's.
std::string fillPipe(int writeEnd) {
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    std::string filler;
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
        for (;;) {
            std::string piece;
            for (std::size_t i = 0; i < chunk; ++i)
                piece += static_cast<char>('a' + (filler.size() + i) % 26);
            ssize_t written = ::write(writeEnd, piece.data(), piece.size());
            if (written <= 0) break;
            filler.append(piece, 0, static_cast<std::size_t>(written));
        }
    }
    // The server gets an ordinary blocking pipe, as from a shell.
    ::fcntl(writeEnd, F_SETFL, flags);
    return filler;
}

struct Drained {
    std::string data;
    bool ended = false;  // the last write end has gone
};

// Reads the pipe until its end or until the bound has passed.
Drained drainPipe(int readEnd, std::chrono::milliseconds bound) {
    Drained result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return result;
        pollfd ready{readEnd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return result;
        char buffer[4096];
        ssize_t got = ::read(readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return result;
        if (got == 0) {
            result.ended = true;
            return result;
        }
        result.data.append(buffer, static_cast<std::size_t>(got));
    }
}

// True once the process has slept for several looks in a row, within the bound.
bool settlesAsleep(pid_t pid, std::chrono::milliseconds bound = 10s) {
    int looks = 0;
    return waitUntil(
        [&] {
            looks = asleep(pid) ? looks + 1 : 0;
            return looks >= 5;
        },
        bound);
}

// Every accept fails at once, and each report of that first flushes standard output, which
// holds the start-up line and waits for a full pipe. One interrupt then still ends the process
// by SIGINT as soon as the reader lets the held output go; the report is never written.
TEST_F(TalvorenTest, InterruptWhileAReportWaitsForStandardOutputEndsTheServer) {
    if (std::string why = checkSystemCallFilter(); !why.empty()) GTEST_SKIP() << why;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
    OwnedDescriptor readEnd(ends[0]);
    OwnedDescriptor writeEnd(ends[1]);
    const std::string filler = fillPipe(writeEnd.get());
    ServerOptions options;
    options.outputDescriptor = writeEnd.get();
    options.failingCall = FailingCall{SYS_accept4, ENFILE};
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    // The server holds the only write end now, so the pipe ends when the server does.
    writeEnd.reset();
    const pid_t pid = server_.pid();
    ASSERT_TRUE(settlesAsleep(pid))
        << "the server never waits; it is " << describeStatus(server_.waitExit(0ms));
    ASSERT_EQ(server_.errors(), "") << "the report did not wait for standard output";
    ASSERT_TRUE(server_.running());

    ::kill(pid, SIGINT);
    ASSERT_TRUE(waitUntil([&] { return interruptHandlerGone(pid); }, 10s))
        << "SIGINT was never delivered";
    const Drained drained = drainPipe(readEnd.get(), 10s);
    const std::optional<int> status = server_.waitExit(10s);
    const std::vector<std::string> reports = splitLines(server_.errors());
    EXPECT_TRUE(endedBySignal(status, SIGINT))
        << "one interrupt must end the server by SIGINT; it is " << describeStatus(status);
    EXPECT_TRUE(drained.ended) << "standard output never ended: the server still holds it";
    const std::string expected = filler + std::string(kStartupLine);
    EXPECT_TRUE(drained.data == expected)
        << "got " << drained.data.size() << " bytes, " << expected.size()
        << " expected; after the filler: \""
        << drained.data.substr(std::min(filler.size(), drained.data.size())) << "\"";
    EXPECT_TRUE(reports.empty()) << reports.size() << " report lines, the first: " << reports[0];
}

struct ClosedCase {
    std::string label;
    std::vector<int> closed;  // standard descriptors the server starts without
};

void PrintTo(const ClosedCase& c, std::ostream* out) {
    *out << c.label;
}

class TalvorenClosedStandardDescriptors : public TalvorenTest,
                                          public ::testing::WithParamInterface<ClosedCase> {
  protected:
    bool isClosed(int fd) const { return std::ranges::count(GetParam().closed, fd) > 0; }
};

constexpr std::size_t kClients = 300;
constexpr auto kReplyBound = 5s;

struct Sender {
    Loopback family;
    std::uint16_t port;
    std::string line;
    bool echoed;
};

// The reports a server may write here: a client that sent nothing, a log line that a full
// buffer could not write out to a closed standard output, and no descriptor for a connection.
const std::regex kReportLine(
    "talvoren: (<socket: ([0-9]+)>: hGetLine: end of file|"
    "<stdout>: commitBuffer: invalid argument \\(Bad file descriptor\\)|"
    "accept: resource exhausted \\(Too many open files\\))\n");

// The report lines that are none of the known forms, or that name a socket on 0 to 2.
std::vector<std::string> strangeReports(const std::string& errors) {
    std::vector<std::string> strange;
    for (const std::string& line : splitLines(errors)) {
        std::smatch match;
        if (!std::regex_match(line, match, kReportLine) ||
            (match[2].matched && std::stoul(match[2].str()) <= 2))
            strange.push_back(line);
    }
    return strange;
}

// Each descriptor closed at start holds /dev/null, opened so that the program's own direction
// fails: write-only for standard input, read-only for the others. None of 0 to 2 is a socket.
void expectStandardDescriptorsHeld(pid_t pid, const std::vector<int>& closed) {
    for (int fd = 0; fd <= 2; ++fd) {
        const std::optional<std::string> target = descriptorTarget(pid, fd);
        EXPECT_TRUE(target.has_value()) << "descriptor " << fd << " is closed";
        if (!target) continue;
        EXPECT_FALSE(target->starts_with("socket:")) << "descriptor " << fd << " is " << *target;
        if (std::ranges::count(closed, fd) == 0) continue;
        EXPECT_EQ(*target, "/dev/null") << "descriptor " << fd << ", closed at start";
        EXPECT_EQ(descriptorFlags(pid, fd).value_or(-1) & O_ACCMODE, fd == 0 ? O_WRONLY : O_RDONLY)
            << "descriptor " << fd << " is open in the direction the program uses";
    }
}

std::string firstOf(const std::vector<std::string>& problems) {
    if (problems.empty()) return "";
    return std::to_string(problems.size()) + " of them, first: " + problems[0];
}

// A descriptor closed at start is held by /dev/null: no socket, poller or file of the server's
// takes it, so neither log nor report goes into a connection and standard output never waits
// on the listener. Each client gets its echo, or a closed connection once a closed standard output
// has failed its thread; none waits for nothing, and one interrupt still ends the server.
TEST_P(TalvorenClosedStandardDescriptors, AreHeldAndNoClientWaitsForNothing) {
    ServerOptions options;
    options.closedDescriptors = GetParam().closed;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    const pid_t pid = server_.pid();
    // First in the listen queue, it gets the lowest descriptor the server hands out.
    Connection silent = Connection::open(Loopback::v6);
    ASSERT_TRUE(silent.connected());

    std::vector<Sender> senders;
    std::vector<std::string> wrong;
    std::string hung;
    std::size_t closedEarly = 0;
    for (std::size_t i = 0; i < kClients && hung.empty(); ++i) {
        const Loopback family = i % 2 == 0 ? Loopback::v6 : Loopback::v4;
        Connection client = Connection::open(family, 3556, kReplyBound);
        ASSERT_TRUE(client.connected()) << "client " << i << " cannot connect";
        if (i % 3 == 0) {
            client.close();
            ++closedEarly;
            continue;
        }
        Sender sender{family, client.localPort(), "line " + std::to_string(i), false};
        // May fail: a thread that failed on its log line has closed the connection already.
        (void)client.send(sender.line + "\n", kReplyBound);
        const Connection::Received reply = client.readToEnd(kReplyBound);
        if (!reply.closed) {
            hung = "client " + std::to_string(i) + " still waits after " +
                   std::to_string(kReplyBound.count()) + " s, having got \"" + reply.data + "\"";
            break;
        }
        sender.echoed = reply.data == sender.line + "\n";
        if (!sender.echoed && (!reply.data.empty() || !isClosed(1)))
            wrong.push_back("client " + std::to_string(i) + " got \"" + reply.data + "\"");
        senders.push_back(sender);
    }
    EXPECT_EQ(hung, "");
    EXPECT_TRUE(wrong.empty()) << firstOf(wrong);
    const auto unechoed = static_cast<std::size_t>(
        std::ranges::count_if(senders, [](const Sender& s) { return !s.echoed; }));
    // Each thread that failed reports once: those of the early closers and of the unechoed.
    const std::size_t reports = closedEarly + unechoed;
    if (!isClosed(2) && hung.empty()) {
        EXPECT_TRUE(waitUntil([&] { return splitLines(server_.errors()).size() >= reports; }, 10s))
            << splitLines(server_.errors()).size() << " report lines, " << reports << " expected";
    }

    EXPECT_TRUE(settlesAsleep(pid));
    expectStandardDescriptorsHeld(pid, GetParam().closed);
    EXPECT_TRUE(silent.quietAndOpen()) << "the silent client got data or lost its connection";

    ASSERT_NO_FATAL_FAILURE(interruptServer());
    if (!isClosed(2)) {
        const std::vector<std::string> strange = strangeReports(server_.errors());
        EXPECT_TRUE(strange.empty()) << firstOf(strange);
        if (hung.empty()) {
            EXPECT_EQ(splitLines(server_.errors()).size(), reports);
        }
    }
    if (!isClosed(1)) {
        const std::string log = server_.output();
        EXPECT_TRUE(log.starts_with(kStartupLine)) << log.substr(0, 200);
        const std::vector<std::string> lines = splitLines(log);
        const std::set<std::string> logged(lines.begin(), lines.end());
        std::vector<std::string> missing;
        for (const Sender& s : senders) {
            for (const std::string& line :
                 {connectionLine(fallbackName(s.family), s.port), dataLine(s.line)})
                if (!logged.contains(line)) missing.push_back(line);
        }
        EXPECT_TRUE(missing.empty()) << "lines missing from the log: " << firstOf(missing);
    }
}

INSTANTIATE_TEST_SUITE_P(Closed, TalvorenClosedStandardDescriptors,
                         ::testing::Values(ClosedCase{"output", {1}}, ClosedCase{"error", {2}},
                                           ClosedCase{"all", {0, 1, 2}}),
                         [](const auto& info) { return info.param.label; });

class TalvorenOutOfDescriptors : public TalvorenClosedStandardDescriptors {};

constexpr rlim_t kSmallFileLimit = 16;
constexpr std::size_t kWaitingClients = 5;
// Pauses of the server's while the waiting clients are queued: each is a retry of the accept
// that finds no descriptor.
constexpr long kPausesWhileShort = 5;

// Out of descriptors, with or without standard descriptors closed at start: a client that comes
// meanwhile waits in the listen queue, untouched, and is served once a descriptor frees. No
// accept may take a connection off the queue that it cannot keep.
TEST_P(TalvorenOutOfDescriptors, WaitingClientsAreServedOnceDescriptorsFree) {
    ServerOptions options;
    options.closedDescriptors = GetParam().closed;
    options.fileLimit = kSmallFileLimit;
    ASSERT_NO_FATAL_FAILURE(startServer(options));
    const pid_t pid = server_.pid();

    // Silent clients, one at a time, until the server holds every descriptor it may.
    std::vector<Connection> silent;
    long open = 0;
    while (silent.size() <= kSmallFileLimit) {
        ASSERT_TRUE(settlesAsleep(pid));
        open = openDescriptors(pid);
        if (open >= static_cast<long>(kSmallFileLimit)) break;
        silent.push_back(Connection::open(silent.size() % 2 == 0 ? Loopback::v6 : Loopback::v4));
        ASSERT_TRUE(silent.back().connected());
        const long before = open;
        if (!waitUntil([&] { return openDescriptors(pid) > before; }, 10s)) break;
    }
    EXPECT_EQ(open, static_cast<long>(kSmallFileLimit))
        << "the server cannot keep a connection though it has descriptors left";

    std::vector<Sender> waiting;
    std::vector<Connection> connections;
    for (std::size_t i = 0; i < kWaitingClients; ++i) {
        const Loopback family = i % 2 == 0 ? Loopback::v6 : Loopback::v4;
        connections.push_back(Connection::open(family));
        ASSERT_TRUE(connections.back().connected()) << "waiting client " << i;
        waiting.push_back(
            {family, connections.back().localPort(), "waiting " + std::to_string(i), false});
        ASSERT_TRUE(connections.back().send(waiting.back().line + "\n")) << "waiting client " << i;
    }
    const long switches = voluntarySwitches(pid);
    EXPECT_TRUE(
        waitUntil([&] { return voluntarySwitches(pid) >= switches + kPausesWhileShort; }, 10s));
    for (std::size_t i = 0; i < kWaitingClients; ++i) {
        EXPECT_TRUE(connections[i].quietAndOpen())
            << "waiting client " << i << " was dropped while descriptors were short";
    }

    silent.clear();
    for (std::size_t i = 0; i < kWaitingClients; ++i) {
        const Connection::Received reply = connections[i].readToEnd(10s);
        EXPECT_EQ(reply.data, waiting[i].line + "\n")
            << "waiting client " << i << (reply.reset ? ", then a reset" : "");
    }
    EXPECT_TRUE(settlesAsleep(pid));
    expectStandardDescriptorsHeld(pid, GetParam().closed);

    ASSERT_NO_FATAL_FAILURE(interruptServer());
    if (!isClosed(2)) {
        const std::vector<std::string> strange = strangeReports(server_.errors());
        EXPECT_TRUE(strange.empty()) << firstOf(strange);
    }
    if (!isClosed(1)) {
        const std::vector<std::string> lines = splitLines(server_.output());
        const std::set<std::string> logged(lines.begin(), lines.end());
        for (const Sender& s : waiting) {
            EXPECT_TRUE(logged.contains(connectionLine(fallbackName(s.family), s.port)) &&
                        logged.contains(dataLine(s.line)))
                << "\"" << s.line << "\" is not logged";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Held, TalvorenOutOfDescriptors,
                         ::testing::Values(ClosedCase{"none", {}}, ClosedCase{"input", {0}},
                                           ClosedCase{"input_and_error", {0, 2}},
                                           ClosedCase{"all", {0, 1, 2}}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace testsupport
