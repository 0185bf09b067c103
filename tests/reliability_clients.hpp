// Clients and probes for the reliability tests: a bounded load of exact-echo clients driven over
// epoll, the server's memory and descriptors read from /proc, and the check of its whole log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/client.hpp"
#include "support/process.hpp"

namespace reliability {

using namespace std::chrono_literals;
using testsupport::Loopback;

// A count for the release build: divided in the sanitizer build, which runs several times
// slower, and multiplied by RELIABILITY_SCALE for the long runs.
std::size_t scaled(std::size_t releaseCount);
// A time bound that grows with RELIABILITY_SCALE and in the sanitizer build.
std::chrono::milliseconds scaledBound(std::chrono::milliseconds releaseBound);
bool sanitized();

enum class Outcome : std::uint8_t { NotStarted, Exact, Wrong, Failed };

struct LoadOptions {
    std::size_t connections = 0;
    std::size_t concurrency = 64;
    // The line client i sends, without its line feed; the echo must be it and a line feed.
    std::function<std::string(std::size_t)> line;
    // Client i connects to ::1 when even, to 127.0.0.1 when odd, unless one family is fixed.
    bool bothFamilies = true;
    std::chrono::milliseconds bound = 60s;  // for the whole run
    // Called after each finished client with the number finished so far.
    std::function<void(std::size_t)> progress;
};

struct LoadResult {
    std::vector<Outcome> outcomes;     // by client
    std::vector<std::uint16_t> ports;  // each client's own port, 0 when it never connected
    std::size_t exact = 0;
    std::size_t failed = 0;  // wrong echoes and broken or refused connections
    std::uint64_t bytesChecked = 0;
    std::vector<std::string> firstFailures;  // a few, for the message
    std::string summary() const;
};

Loopback familyOf(const LoadOptions& options, std::size_t client);
LoadResult runLoad(const LoadOptions& options);

using testsupport::openDescriptors;
using testsupport::residentKiB;

// Compares the log with the start-up line and the two lines of every client that got its exact
// echo; `alsoServed` adds the lines of clients served outside the load. Gives an empty text when
// the log holds exactly these lines, whole, in any order (or at least these when `othersAllowed`),
// else what differs.
struct ServedClient {
    Loopback family;
    std::uint16_t port;
    std::string line;
};
std::string compareLog(const std::string& log, const LoadOptions& options, const LoadResult& load,
                       const std::vector<ServedClient>& alsoServed = {},
                       bool othersAllowed = false);

// Every line of the text, its line feed included, matches one of the patterns (extended
// regular expressions for whole lines); gives the first that does not, or an empty text.
std::string firstStrangeLine(const std::string& text, const std::vector<std::string>& patterns);

// The pattern that matches the text and nothing else.
std::string literal(const std::string& text);

// The number of lines of the text that match the pattern whole.
std::size_t countLines(const std::string& text, const std::string& pattern);

// How many report lines of each form the text holds, socket numbers left out.
std::string countReports(const std::string& text);

// The report line patterns of failures the server survives.
std::string socketReport(const std::string& operation, const std::string& rest);
inline const std::string kVanished =
    "resource vanished \\((Connection reset by peer|Broken pipe)\\)";

// Sets SO_LINGER 0 so that the close sends a reset.
void lingerZero(int fd);

// Writes one figure line to standard output and records it in the test's XML properties.
void reportFigures(const std::string& name, const std::string& text);

}  // namespace reliability
