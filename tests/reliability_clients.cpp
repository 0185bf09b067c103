/*
 * Drives many TCP clients at once against an echo server on the loopback address, then checks what
 * came back and what was logged. A load run keeps a fixed set of slots on one epoll descriptor: a
 * free slot takes the next client, moves through connecting, sending and receiving as events
 * arrive, and is freed again when its client has an outcome. The result keeps an outcome and a
 * local port for each client, and the log comparison rebuilds the expected lines from these. The
 * remaining helpers scale counts and time limits to the build and environment, and match or
 * summarise report text by line.
 */
#include "reliability_clients.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "support/talvoren.hpp"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef RELIABILITY_SANITIZED
constexpr double kBuildFactor = 0.1;
#else
// sanitized() tests for a factor below 1.0, so this value also marks the build as an ordinary one.
constexpr double kBuildFactor = 1.0;
#endif

// Unset, empty, unparsable, zero and negative values all give 1.0; strtod returns 0 for text such
// as "abc", which the last test turns into 1.0.
double scaleFromEnvironment() {
    const char* text = std::getenv("RELIABILITY_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    double value = std::strtod(text, nullptr);
    return value > 0 ? value : 1.0;
}

enum class Phase { Connecting, Sending, Receiving };

// One client's state. A negative fd marks the slot as idle, which advance(), the end of run() and
// the destructor rely on.
struct Slot {
    int fd = -1;
    std::size_t client = 0;
    Phase phase = Phase::Connecting;
    std::string request;  // the line and its line feed
    std::size_t sent = 0;
    std::string received;
};

// Returns the size of the family's own structure, not of sockaddr_storage, for use as connect()'s
// length argument.
socklen_t loopbackAddress(Loopback family, sockaddr_storage& address) {
    address = {};
    if (family == Loopback::v6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(3556);
        six.sin6_addr = in6addr_loopback;
        return sizeof six;
    }
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    four.sin_family = AF_INET;
    four.sin_port = htons(3556);
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof four;
}

// The port the kernel chose for this end of the connection, in host byte order, or 0 when it can't
// be read. compareLog() uses it to find the client's connection line.
std::uint16_t ownPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// One run of the load: a fixed number of slots, each carrying one client at a time.
class LoadRun {
  public:
    // Keeps a reference to the options, so they must outlive the run. Indices are pushed from
    // highest to lowest, so slot 0 is taken first. A concurrency of 0 still gets one slot, as
    // without one no client could start.
    explicit LoadRun(const LoadOptions& options)
        : options_(options), slots_(std::max<std::size_t>(1, options.concurrency)) {
        result_.outcomes.assign(options.connections, Outcome::NotStarted);
        result_.ports.assign(options.connections, 0);
        for (std::size_t i = slots_.size(); i > 0; --i)
            free_.push_back(i - 1);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
    }
    // Slots still hold descriptors here only if run() was left early, for instance by an exception
    // from a callback.
    ~LoadRun() {
        for (Slot& slot : slots_)
            if (slot.fd >= 0) close(slot.fd);
        if (epoll_ >= 0) close(epoll_);
    }

    // Meant for a single call, since it moves the result out. Slots are refilled only between
    // batches of events, so an event can't reach a client that took over the slot within the same
    // batch.
    LoadResult run() {
        const auto deadline = Clock::now() + options_.bound;
        epoll_event events[256];
        while (finished_ < options_.connections) {
            // start() may fail at once and give its slot back, so this loop can pass through more
            // clients than there are slots.
            while (!free_.empty() && next_ < options_.connections)
                start();
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            int ready = epoll_wait(epoll_, events, 256,
                                   static_cast<int>(std::min<long>(left.count(), 1000)));
            // An interrupted wait leaves ready at -1: the event loop below does nothing and the
            // deadline is checked again.
            if (ready < 0 && errno != EINTR) break;
            for (int i = 0; i < ready; ++i)
                advance(slots_[events[i].data.u64]);
        }
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].fd >= 0) finish(slots_[i], Outcome::Failed, "timed out");
        // These clients keep the outcome NotStarted but count as failed, so exact and failed
        // together add up to the number of connections.
        for (std::size_t client = next_; client < options_.connections; ++client)
            result_.failed += 1;
        if (next_ < options_.connections) note("clients never started: run timed out");
        return std::move(result_);
    }

  private:
    void note(const std::string& why) {
        if (result_.firstFailures.size() < 5) result_.firstFailures.push_back(why);
    }

    void start() {
        const std::size_t index = free_.back();
        free_.pop_back();
        Slot& slot = slots_[index];
        // Clears the previous client's request, received bytes, sent count and phase. The client
        // number and request are set before the first possible finish(), which reads them.
        slot = Slot{};
        slot.client = next_++;
        slot.request = options_.line(slot.client) + "\n";
        const Loopback family = familyOf(options_, slot.client);
        slot.fd = socket(family == Loopback::v6 ? AF_INET6 : AF_INET,
                         SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) return finish(slot, Outcome::Failed, "socket: " + error());
        sockaddr_storage address{};
        const socklen_t length = loopbackAddress(family, address);
        // A non-blocking connect normally reports EINPROGRESS; the socket becomes writable once
        // the attempt has ended, hence EPOLLOUT below.
        if (connect(slot.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
            errno != EINPROGRESS)
            return finish(slot, Outcome::Failed, "connect: " + error());
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = index;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event) != 0)
            return finish(slot, Outcome::Failed, "epoll_ctl: " + error());
    }

    // Takes a client as far as it can go without blocking: a finished phase falls through to the
    // next one. Epoll is level-triggered here, so returning on EAGAIN is enough to be called again
    // later.
    void advance(Slot& slot) {
        if (slot.fd < 0) return;
        if (slot.phase == Phase::Connecting) {
            int failure = 0;
            socklen_t size = sizeof failure;
            // Writability only says that the connect has ended; SO_ERROR says whether it
            // succeeded.
            getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &failure, &size);
            if (failure != 0)
                return finish(slot, Outcome::Failed,
                              std::string("connect: ") + std::strerror(failure));
            result_.ports[slot.client] = ownPort(slot.fd);
            slot.phase = Phase::Sending;
        }
        if (slot.phase == Phase::Sending) {
            while (slot.sent < slot.request.size()) {
                ssize_t n = send(slot.fd, slot.request.data() + slot.sent,
                                 slot.request.size() - slot.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    slot.sent += static_cast<std::size_t>(n);
                } else if (errno == EAGAIN) {
                    return;
                } else if (errno != EINTR) {
                    return finish(slot, Outcome::Failed, "send: " + error());
                }
            }
            slot.phase = Phase::Receiving;
            // Without the switch to EPOLLIN, a writable socket would wake epoll_wait() again and
            // again while the echo is awaited.
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = static_cast<std::uint64_t>(&slot - slots_.data());
            epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                slot.received.append(buffer, static_cast<std::size_t>(n));
                // Excess bytes settle the outcome at once. An echo of the right length or shorter
                // is judged only when the server closes; if it never does, the client runs into
                // the deadline.
                if (slot.received.size() > slot.request.size())
                    return finish(slot, Outcome::Wrong, "echo longer than the line");
            } else if (n == 0) {
                if (slot.received == slot.request) return finish(slot, Outcome::Exact, "");
                return finish(slot, Outcome::Wrong,
                              "echo of " + std::to_string(slot.received.size()) +
                                  " bytes differs from the line of " +
                                  std::to_string(slot.request.size()) + " bytes");
            } else if (errno == EAGAIN) {
                return;
            } else if (errno != EINTR) {
                return finish(slot, Outcome::Failed, "recv: " + error());
            }
        }
    }

    // Called once per client, with an element of slots_, since the index comes from the slot's
    // position. Closing the descriptor also takes it out of the epoll set. The bytes checked
    // include the line feed.
    void finish(Slot& slot, Outcome outcome, const std::string& why) {
        if (slot.fd >= 0) close(slot.fd);
        slot.fd = -1;
        result_.outcomes[slot.client] = outcome;
        if (outcome == Outcome::Exact) {
            result_.exact += 1;
            result_.bytesChecked += slot.request.size();
        } else {
            result_.failed += 1;
            note("client " + std::to_string(slot.client) + ": " + why);
        }
        free_.push_back(static_cast<std::size_t>(&slot - slots_.data()));
        finished_ += 1;
        if (options_.progress) options_.progress(finished_);
    }

    static std::string error() { return std::strerror(errno); }

    const LoadOptions& options_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> free_;
    LoadResult result_;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    int epoll_ = -1;
};

}  // namespace

bool sanitized() {
    return kBuildFactor < 1.0;
}

// With a scale of 1, a count of 1000 becomes 100 in a sanitized build; 5 gives 0.5, which
// truncates to 0 and is raised to 1.
std::size_t scaled(std::size_t releaseCount) {
    double value = static_cast<double>(releaseCount) * kBuildFactor * scaleFromEnvironment();
    return std::max<std::size_t>(1, static_cast<std::size_t>(value));
}

// A bound is never shortened. A scale of 0.5 leaves it unchanged in an ordinary build, but doubles
// it in a sanitized one, where the factor is 0.5 × 4 = 2.
std::chrono::milliseconds scaledBound(std::chrono::milliseconds releaseBound) {
    double factor = scaleFromEnvironment() * (sanitized() ? 4.0 : 1.0);
    return std::chrono::milliseconds(
        static_cast<long>(static_cast<double>(releaseBound.count()) * std::max(1.0, factor)));
}

std::string LoadResult::summary() const {
    std::ostringstream text;
    text << outcomes.size() << " clients, " << exact << " exact echoes, " << failed << " failed, "
         << bytesChecked << " bytes checked";
    for (const std::string& failure : firstFailures)
        text << "; " << failure;
    return text.str();
}

// With both families, even clients use IPv6 and odd ones IPv4. The load and the log comparison
// both ask here, so they agree on each client's family.
Loopback familyOf(const LoadOptions& options, std::size_t client) {
    return options.bothFamilies && client % 2 == 1 ? Loopback::v4 : Loopback::v6;
}

LoadResult runLoad(const LoadOptions& options) {
    LoadRun run(options);
    return run.run();
}

// Compares the lines as a multiset, so their order doesn't matter; an empty result means
// agreement. Only clients with an exact echo are expected, and options.line must return the same
// text for a client as it did during the load.
std::string compareLog(const std::string& log, const LoadOptions& options, const LoadResult& load,
                       const std::vector<ServedClient>& alsoServed, bool othersAllowed) {
    std::unordered_map<std::string, long> expected;
    expected[std::string(testsupport::kStartupLine)] += 1;
    auto expect = [&](Loopback family, std::uint16_t port, const std::string& line) {
        expected[testsupport::connectionLine(testsupport::fallbackName(family), port)] += 1;
        expected[testsupport::dataLine(line)] += 1;
    };
    for (std::size_t client = 0; client < load.outcomes.size(); ++client) {
        if (load.outcomes[client] == Outcome::Exact)
            expect(familyOf(options, client), load.ports[client], options.line(client));
    }
    for (const ServedClient& client : alsoServed)
        expect(client.family, client.port, client.line);

    std::size_t unexpected = 0;
    std::vector<std::string> examples;
    for (std::string& line : testsupport::splitLines(log)) {
        auto found = expected.find(line);
        // Each match uses up one expected copy, so a line logged twice but expected once counts as
        // unexpected the second time.
        if (found != expected.end() && found->second > 0) {
            found->second -= 1;
            continue;
        }
        if (othersAllowed) continue;
        unexpected += 1;
        if (examples.size() < 5) examples.push_back("unexpected: " + line.substr(0, 200));
    }
    std::size_t missing = 0;
    for (const auto& [line, count] : expected) {
        if (count <= 0) continue;
        missing += static_cast<std::size_t>(count);
        // Unexpected lines fill at most five of the ten places, which leaves room for at least
        // five missing ones.
        if (examples.size() < 10) examples.push_back("missing: " + line.substr(0, 200));
    }
    if (missing == 0 && unexpected == 0) return {};
    std::ostringstream text;
    text << missing << " expected lines missing, " << unexpected << " lines unexpected";
    for (const std::string& example : examples)
        text << "\n  " << example;
    return text.str();
}

// A pattern must match the whole line. An empty result means every line is known, so a strange
// empty line is returned as "(empty)".
std::string firstStrangeLine(const std::string& text, const std::vector<std::string>& patterns) {
    std::vector<std::regex> compiled;
    for (const std::string& pattern : patterns)
        compiled.emplace_back(pattern, std::regex::extended);
    for (const std::string& line : testsupport::splitLines(text)) {
        bool known = std::any_of(compiled.begin(), compiled.end(), [&](const std::regex& form) {
            return std::regex_match(line, form);
        });
        if (!known) return line.empty() ? "(empty)" : line.substr(0, 300);
    }
    return {};
}

// Escapes the characters special to extended regular expressions: "a.b" becomes "a\.b" and no
// longer matches "axb".
std::string literal(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::size_t countLines(const std::string& text, const std::string& pattern) {
    const std::regex form(pattern, std::regex::extended);
    std::size_t count = 0;
    for (const std::string& line : testsupport::splitLines(text))
        count += std::regex_match(line, form) ? 1 : 0;
    return count;
}

// Replaces socket numbers by N so that reports differing only there are counted together:
// "<socket: 7>: x" and "<socket: 9>: x" give "2 x <socket: N>: x".
std::string countReports(const std::string& text) {
    const std::regex number("<socket: [0-9]+>");
    std::map<std::string, std::size_t> counts;
    for (const std::string& line : testsupport::splitLines(text))
        counts[std::regex_replace(line.substr(0, 200), number, "<socket: N>")] += 1;
    std::ostringstream result;
    for (const auto& [line, count] : counts)
        result << (result.tellp() > 0 ? ", " : "") << count << " x "
               << line.substr(0, line.find('\n'));
    return counts.empty() ? "none" : result.str();
}

// Returns a pattern, not plain text: both arguments go in unescaped. Its closing line feed must be
// matched too.
std::string socketReport(const std::string& operation, const std::string& rest) {
    return "talvoren: <socket: [0-9]+>: " + operation + ": " + rest + "\n";
}

// Lingering for zero seconds makes close() reset the TCP connection and drop unsent data instead
// of ending it in the normal way.
void lingerZero(int fd) {
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void reportFigures(const std::string& name, const std::string& text) {
    std::cout << "[ FIGURES  ] " << name << ": " << text << std::endl;
    ::testing::Test::RecordProperty(name, text);
}

}  // namespace reliability
