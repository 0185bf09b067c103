// Load generator for the line-echo servers, loopback only.
//   rate: connections, C at a time, each sending one line and reading the echo to the end of the
//         stream; prints connections per second and the latency from connect to end of stream.
//   idle: K silent connections held open during a rate run; prints the server's memory.
// Every loop is bounded in count and in time. Exit status: 1 on any wrong echo, 2 on errors
// only, 3 on bad arguments or set-up failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsOf(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    unsigned port = 3556;
    long conns = 100000;      // at most this many connections in a rate run
    int concurrency = 1;      // in flight at once
    std::size_t length = 16;  // line length without its line feed
    int threads = 4;
    double duration = 2.0;  // seconds after which no new connection starts
    double timeout = 10.0;  // seconds one connection may take
    long idle = 0;
    int pid = 0;
    bool tree = false;  // memory of the process and its descendants (proportional set size)
    double setupTimeout = 120.0;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "loadgen: %s\n"
                 "usage: loadgen rate [--host ADDR] [--port P] [--conns N] [--concurrency C]\n"
                 "                    [--length L] [--threads T] [--duration S] [--timeout S]\n"
                 "       loadgen idle --pid PID --idle K [--tree] [rate options]\n",
                 problem);
    std::exit(3);
}

Options parseOptions(int argc, char** argv) {
    if (argc < 2) usage("no mode");
    Options o;
    o.mode = argv[1];
    if (o.mode != "rate" && o.mode != "idle") usage("mode is rate or idle");
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--tree") {
            o.tree = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value");
        const char* value = argv[++i];
        char* end = nullptr;
        double number = std::strtod(value, &end);
        bool numeric = end != value && *end == '\0' && number >= 0;
        if (flag == "--host") {
            o.host = value;
            continue;
        }
        if (!numeric) usage("bad number");
        if (flag == "--port") {
            o.port = static_cast<unsigned>(number);
        } else if (flag == "--conns") {
            o.conns = static_cast<long>(number);
        } else if (flag == "--concurrency") {
            o.concurrency = std::max(1, static_cast<int>(number));
        } else if (flag == "--length") {
            o.length = static_cast<std::size_t>(number);
        } else if (flag == "--threads") {
            o.threads = std::max(1, static_cast<int>(number));
        } else if (flag == "--duration") {
            o.duration = number;
        } else if (flag == "--timeout") {
            o.timeout = number;
        } else if (flag == "--idle") {
            o.idle = static_cast<long>(number);
        } else if (flag == "--pid") {
            o.pid = static_cast<int>(number);
        } else if (flag == "--setup-timeout") {
            o.setupTimeout = number;
        } else {
            usage("unknown option");
        }
    }
    if (o.port == 0 || o.port > 65535) usage("bad port");
    if (o.mode == "idle" && (o.pid <= 0 || o.idle <= 0)) usage("idle needs --pid and --idle");
    return o;
}

struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
};

Target parseTarget(const Options& o) {
    Target t;
    auto* four = reinterpret_cast<sockaddr_in*>(&t.address);
    auto* six = reinterpret_cast<sockaddr_in6*>(&t.address);
    if (inet_pton(AF_INET, o.host.c_str(), &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<std::uint16_t>(o.port));
        t.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, o.host.c_str(), &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<std::uint16_t>(o.port));
        t.length = sizeof(sockaddr_in6);
        t.family = AF_INET6;
    } else {
        usage("host is a numeric IPv4 or IPv6 address");
    }
    return t;
}

// Distinct for every connection, so that an echo sent to the wrong client shows.
std::string lineFor(long index, std::size_t length) {
    std::string line(length, 'a');
    for (std::size_t i = 0; i < length; ++i) {
        line[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(index)) % 26);
    }
    std::string digits = std::to_string(index);
    std::copy_n(digits.begin(), std::min(digits.size(), length), line.begin());
    line.push_back('\n');
    return line;
}

// Starts a non-blocking connect; returns the descriptor or -errno.
int startConnect(const Target& t) {
    int fd = socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&t.address), t.length) != 0 &&
        errno != EINPROGRESS) {
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

std::string errorName(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

struct Stats {
    std::vector<std::uint32_t> latencies;  // microseconds
    long wrong = 0;
    long errors = 0;
    std::map<std::string, long> errorKinds;
    Clock::time_point lastDone{};

    void error(const std::string& kind) {
        ++errors;
        ++errorKinds[kind];
    }
    void merge(const Stats& other) {
        latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
        wrong += other.wrong;
        errors += other.errors;
        for (const auto& [kind, count] : other.errorKinds)
            errorKinds[kind] += count;
        lastDone = std::max(lastDone, other.lastDone);
    }
};

struct Shared {
    long total = 0;
    std::atomic<long> next{0};
    Clock::time_point start;
    Clock::time_point stopLaunching;
};

struct Connection {
    int fd = -1;
    std::string expected;
    std::size_t sent = 0;
    std::size_t received = 0;
    bool mismatch = false;
    Clock::time_point start;
};

// One thread's share of the connections in flight, on an epoll set of its own.
class RateWorker {
  public:
    RateWorker(const Options& o, const Target& t, Shared& shared, int slots)
        : options_(o), target_(t), shared_(shared), slots_(static_cast<std::size_t>(slots)) {}

    void run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            stats.error("epoll_create1");
            return;
        }
        long inFlight = 0;
        for (auto& c : slots_)
            inFlight += launch(c) ? 1 : 0;
        const auto timeout = durationOf(options_.timeout);
        const auto hardStop = shared_.stopLaunching + timeout + std::chrono::seconds(1);
        auto lastScan = Clock::now();
        std::vector<epoll_event> events(256);
        while (inFlight > 0) {
            int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            if (ready < 0 && errno != EINTR) {
                stats.error("epoll_wait");
                break;
            }
            for (int i = 0; i < ready; ++i) {
                auto& c = *static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
                if (handle(c, events[static_cast<std::size_t>(i)].events)) {
                    --inFlight;
                    inFlight += launch(c) ? 1 : 0;
                }
            }
            auto now = Clock::now();
            if (now - lastScan < std::chrono::milliseconds(50)) continue;
            lastScan = now;
            bool late = now > hardStop;
            for (auto& c : slots_) {
                if (c.fd >= 0 && (late || now - c.start > timeout)) {
                    fail(c, "timeout");
                    --inFlight;
                    inFlight += !late && launch(c) ? 1 : 0;
                }
            }
        }
        close(epoll_);
    }

    Stats stats;

  private:
    // Starts the next connection in this slot, unless the run is over.
    bool launch(Connection& c) {
        for (;;) {
            if (Clock::now() >= shared_.stopLaunching) return false;
            long index = shared_.next.fetch_add(1, std::memory_order_relaxed);
            if (index >= shared_.total) return false;
            c.expected = lineFor(index, options_.length);
            c.sent = c.received = 0;
            c.mismatch = false;
            c.start = Clock::now();
            int fd = startConnect(target_);
            if (fd < 0) {
                stats.error(errorName(-fd));
                continue;
            }
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.ptr = &c;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
                stats.error("epoll_ctl");
                close(fd);
                continue;
            }
            c.fd = fd;
            return true;
        }
    }

    void fail(Connection& c, const std::string& kind) {
        stats.error(kind);
        close(c.fd);
        c.fd = -1;
    }

    // Returns true when the connection is over.
    bool handle(Connection& c, std::uint32_t events) {
        if ((events & EPOLLOUT) != 0 && c.sent < c.expected.size()) {
            ssize_t n =
                send(c.fd, c.expected.data() + c.sent, c.expected.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                fail(c, errorName(errno));
                return true;
            }
            if (n > 0) c.sent += static_cast<std::size_t>(n);
        }
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return false;
        char buffer[16384];
        for (int round = 0; round < 64; ++round) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EAGAIN) return false;
                if (errno == EINTR) continue;
                fail(c, errorName(errno));
                return true;
            }
            if (n == 0) {
                done(c);
                return true;
            }
            auto size = static_cast<std::size_t>(n);
            if (c.received + size > c.expected.size() ||
                std::memcmp(buffer, c.expected.data() + c.received, size) != 0) {
                c.mismatch = true;
                done(c);
                return true;
            }
            c.received += size;
        }
        c.mismatch = true;  // 1 MiB without an end is more than any echo here
        done(c);
        return true;
    }

    void done(Connection& c) {
        auto now = Clock::now();
        close(c.fd);
        c.fd = -1;
        if (c.mismatch || c.received != c.expected.size() || c.sent != c.expected.size()) {
            ++stats.wrong;
            return;
        }
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - c.start);
        stats.latencies.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(micros.count(), UINT32_MAX)));
        stats.lastDone = std::max(stats.lastDone, now);
    }

    const Options& options_;
    const Target& target_;
    Shared& shared_;
    std::vector<Connection> slots_;
    int epoll_ = -1;
};

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
}

// Runs the rate test and prints its line, which starts with `label`; returns the stats.
Stats runRate(const Options& o, const Target& t, const char* label) {
    Shared shared;
    shared.total = o.conns;
    int threads = std::min(o.threads, o.concurrency);
    std::vector<RateWorker> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(o, t, shared, o.concurrency / threads + (i < o.concurrency % threads));
    }
    shared.start = Clock::now();
    shared.stopLaunching = shared.start + durationOf(o.duration);
    std::vector<std::thread> running;
    for (auto& w : workers)
        running.emplace_back([&w] { w.run(); });
    for (auto& r : running)
        r.join();
    Stats all;
    for (auto& w : workers)
        all.merge(w.stats);
    std::sort(all.latencies.begin(), all.latencies.end());
    double elapsed = all.latencies.empty() ? 0.0 : secondsOf(all.lastDone - shared.start);
    std::ostringstream kinds;
    for (const auto& [kind, count] : all.errorKinds)
        kinds << (kinds.tellp() > 0 ? "," : "") << kind << ':' << count;
    std::printf(
        "%s concurrency=%d length=%zu ok=%zu elapsed_s=%.3f conn_per_s=%.1f p50_us=%u "
        "p99_us=%u max_us=%u errors=%ld wrong=%ld%s%s\n",
        label, o.concurrency, o.length, all.latencies.size(), elapsed,
        elapsed > 0 ? static_cast<double>(all.latencies.size()) / elapsed : 0.0,
        percentile(all.latencies, 0.50), percentile(all.latencies, 0.99),
        all.latencies.empty() ? 0u : all.latencies.back(), all.errors, all.wrong,
        all.errors > 0 ? " error_kinds=" : "", kinds.str().c_str());
    std::fflush(stdout);
    return all;
}

// A numeric field from a /proc file of "Name:   value kB" lines; -1 when absent.
long procField(const std::string& path, const std::string& name) {
    std::ifstream file(path);
    std::string line;
    for (int i = 0; i < 200 && std::getline(file, line); ++i) {
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':') {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// KiB: VmRSS of the process, or with `tree` the Pss summed over it and its descendants.
long memoryKiB(int pid, bool tree) {
    if (!tree) return procField("/proc/" + std::to_string(pid) + "/status", "VmRSS");
    long total = 0;
    std::vector<int> pending{pid};
    for (std::size_t seen = 0; !pending.empty() && seen < 100000; ++seen) {
        int p = pending.back();
        pending.pop_back();
        std::string base = "/proc/" + std::to_string(p);
        long pss = procField(base + "/smaps_rollup", "Pss");
        if (pss < 0) continue;
        total += pss;
        // Children of every thread; a forking server's children are all of its main thread.
        std::ifstream children(base + "/task/" + std::to_string(p) + "/children");
        int child = 0;
        while (children >> child)
            pending.push_back(child);
    }
    return total;
}

// Connections still waiting in the server's accept queues on the port, or -1.
long acceptBacklog(unsigned port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    long total = -1;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);  // header
        // Listening sockets come first in these tables.
        for (int i = 0; i < 64 && std::getline(file, line); ++i) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (state != "0A") break;
            if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
            auto colon = queues.find(':');
            if (colon == std::string::npos) continue;
            total = std::max(0L, total) + std::strtol(queues.c_str() + colon + 1, nullptr, 16);
        }
    }
    return total;
}

struct IdleSet {
    std::vector<int> fds;
    long failed = 0;
};

// Connects K silent clients within the set-up time. Handshakes in progress plus connections
// waiting in the server's accept queue stay under 64: past the listener's backlog of 128 the
// kernel drops SYNs, and each dropped one costs its client a second before it tries again.
IdleSet openIdle(const Options& o, const Target& t) {
    IdleSet set;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        set.failed = o.idle;
        return set;
    }
    const auto deadline = Clock::now() + durationOf(o.setupTimeout);
    long started = 0;
    long pending = 0;
    std::vector<epoll_event> events(256);
    while ((started < o.idle || pending > 0) && Clock::now() < deadline) {
        long queued = started < o.idle ? std::max(0L, acceptBacklog(o.port)) : 0;
        for (long room = 64 - queued - pending; started < o.idle && room > 0; --room) {
            ++started;
            int fd = startConnect(t);
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLET;
            event.data.fd = fd;
            if (fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                if (fd >= 0) close(fd);
                ++set.failed;
                continue;
            }
            ++pending;
        }
        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 2);
        for (int i = 0; i < ready; ++i) {
            int fd = events[static_cast<std::size_t>(i)].data.fd;
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            --pending;
            if (error != 0) {
                close(fd);
                ++set.failed;
            } else {
                set.fds.push_back(fd);
            }
        }
    }
    set.failed += pending;  // left unfinished at the deadline; their descriptors are let go
    close(epoll);
    return set;
}

// Held connections that the server has closed or reset.
long countLost(const IdleSet& set) {
    long lost = 0;
    for (int fd : set.fds) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ++lost;
    }
    return lost;
}

// The same rate run first alone, then with the idle clients held, so that the two rates are
// measured close together; the first also warms the server up before its memory is read.
int runIdle(const Options& o, const Target& t) {
    Stats alone = runRate(o, t, "alone");
    long before = memoryKiB(o.pid, o.tree);
    auto setupStart = Clock::now();
    IdleSet set = openIdle(o, t);
    // Connected on this side means queued on the server's: wait until it has taken them all.
    const auto deadline = Clock::now() + durationOf(o.setupTimeout);
    long backlog = acceptBacklog(o.port);
    while (backlog > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        backlog = acceptBacklog(o.port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server settle
    double setup = secondsOf(Clock::now() - setupStart);
    long held = memoryKiB(o.pid, o.tree);
    long lostBefore = countLost(set);
    Stats stats = runRate(o, t, "rate");
    long after = memoryKiB(o.pid, o.tree);
    long lost = countLost(set);
    auto count = static_cast<double>(std::max<std::size_t>(set.fds.size(), 1));
    std::printf(
        "idle idle=%ld open=%zu failed=%ld lost_before_rate=%ld lost=%ld setup_s=%.2f "
        "memory=%s before_kib=%ld held_kib=%ld after_kib=%ld bytes_per_idle=%.0f "
        "bytes_per_idle_after=%.0f\n",
        o.idle, set.fds.size(), set.failed, lostBefore, lost, setup, o.tree ? "pss_tree" : "rss",
        before, held, after, static_cast<double>(held - before) * 1024.0 / count,
        static_cast<double>(after - before) * 1024.0 / count);
    std::fflush(stdout);
    for (int fd : set.fds)
        close(fd);
    if (stats.wrong > 0 || alone.wrong > 0) return 1;
    if (stats.errors > 0 || alone.errors > 0 || set.failed > 0 || lost > 0 || before < 0 ||
        after < 0)
        return 2;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    Target target = parseTarget(options);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.mode == "idle") return runIdle(options, target);
    Stats stats = runRate(options, target, "rate");
    if (stats.wrong > 0) return 1;
    return stats.errors > 0 ? 2 : 0;
}
