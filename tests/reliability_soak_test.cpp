// Long runs of ordinary clients: every echo exact, two whole log lines per client, and neither
// memory nor descriptors grow with the number of clients served.
#include <signal.h>

#include <string>

#include "reliability_clients.hpp"
#include "support/talvoren.hpp"

namespace reliability {
namespace {

class Soak : public testsupport::TalvorenTest {};

// Lines of varying length that name their client, so each data line belongs to one client.
std::string soakLine(std::size_t client) {
    return "soak " + std::to_string(client) + " " +
           std::string(client % 97, static_cast<char>('a' + client % 26));
}

TEST_F(Soak, KeepsEveryEchoAndLogLineAndLeaksNothing) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const pid_t pid = server_.pid();
    const long descriptorsBefore = openDescriptors(pid);
    ASSERT_GT(descriptorsBefore, 0);

    LoadOptions options;
    options.connections = scaled(20000);
    options.concurrency = 64;
    options.line = soakLine;
    options.bound = scaledBound(120s);
    long residentAtTenth = -1;
    options.progress = [&](std::size_t finished) {
        if (finished == options.connections / 10) residentAtTenth = residentKiB(pid);
    };
    const LoadResult load = runLoad(options);
    EXPECT_EQ(load.exact, options.connections) << load.summary();

    // The server closes each connection before its client sees the end of the echo.
    long descriptorsAfter = -1;
    testsupport::waitUntil(
        [&] { return (descriptorsAfter = openDescriptors(pid)) == descriptorsBefore; }, 10s);
    const long residentAfter = residentKiB(pid);
    reportFigures("soak", load.summary() + "; resident KiB after a tenth " +
                              std::to_string(residentAtTenth) + ", after all " +
                              std::to_string(residentAfter) + "; descriptors " +
                              std::to_string(descriptorsBefore) + " before, " +
                              std::to_string(descriptorsAfter) + " after");
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
    ASSERT_GT(residentAtTenth, 0);
    // The sanitizers' quarantine holds freed memory back on purpose, so only the release build
    // can show that nothing grows.
    if (!sanitized()) {
        EXPECT_LE(residentAfter * 10, residentAtTenth * 11);
    }
    EXPECT_TRUE(server_.running());

    interruptServer();
    EXPECT_EQ(compareLog(server_.output(), options, load), "");
    EXPECT_EQ(server_.errors(), "");
}

}  // namespace
}  // namespace reliability
