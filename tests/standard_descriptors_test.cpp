// Standard descriptors closed at start are held by placeholders that fail in the direction the
// program uses, and never leave a number 0 to 2 free for a later descriptor.
#include "console/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "console_testing.hpp"
#include "support/syscall_filter.hpp"

namespace console {
namespace {

constexpr int kHighestLooked = 255;

// What a standard descriptor is after the call: the file it had, /dev/null or a pipe, and
// whether a read (for 0) or a write (for 1 and 2) fails with EBADF.
std::string describe(int fd, const struct stat& before) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return "closed";
    if (now.st_dev == before.st_dev && now.st_ino == before.st_ino) return "kept";
    std::string what = S_ISCHR(now.st_mode) && now.st_rdev == makedev(1, 3) ? "null"
                       : S_ISFIFO(now.st_mode)                              ? "pipe"
                                                                            : "other";
    char byte = 'x';
    errno = 0;
    const long moved = fd == 0 ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
    what += moved < 0 && errno == EBADF ? " failing" : " usable";
    return what;
}

std::vector<int> openDescriptors() {
    std::vector<int> open;
    for (int fd = 0; fd <= kHighestLooked; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    return open;
}

struct HoldCase {
    const char* label;
    std::vector<int> closed;
    std::vector<long> failingCalls;  // system calls that fail in the child, as errorFor says
    int result;
    std::vector<std::string> expected;  // descriptors 0, 1 and 2 afterwards
};

// An open fails as if /dev/null were missing, a pipe as if the system were out of files.
int errorFor(long call) {
    return call == SYS_openat || call == SYS_open ? ENOENT : ENFILE;
}

TEST(StandardDescriptors, ClosedOnesAreHeldByPlaceholdersThatFail) {
    if (std::string why = testsupport::checkSystemCallFilter(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<long> noDevNull = {SYS_openat, SYS_open};
    const std::vector<long> nothing = {SYS_openat, SYS_open, SYS_pipe2, SYS_pipe};
    const std::vector<HoldCase> cases = {
        {"none closed", {}, {}, 0, {"kept", "kept", "kept"}},
        {"output", {1}, {}, 0, {"kept", "null failing", "kept"}},
        {"input and error", {0, 2}, {}, 0, {"null failing", "kept", "null failing"}},
        {"all", {0, 1, 2}, {}, 0, {"null failing", "null failing", "null failing"}},
        {"input without /dev/null", {0}, noDevNull, 0, {"pipe failing", "kept", "kept"}},
        {"all without /dev/null",
         {0, 1, 2},
         noDevNull,
         0,
         {"pipe failing", "pipe failing", "pipe failing"}},
        {"output without /dev/null or pipes", {1}, nothing, ENOENT, {"kept", "closed", "kept"}},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.label);
        testing::ChildReport child = testing::inChild([&] {
            // Files of the child's own, so that no descriptor starts out as /dev/null.
            int ends[2];
            if (::pipe(ends) != 0 || ::dup2(ends[0], 0) != 0 || ::dup2(ends[1], 1) != 1 ||
                ::dup2(ends[1], 2) != 2)
                return std::string("no pipe");
            ::close(ends[0]);
            ::close(ends[1]);
            struct stat before[3]{};
            for (int fd = 0; fd <= 2; ++fd)
                ::fstat(fd, &before[fd]);
            for (int fd : c.closed)
                ::close(fd);
            for (long call : c.failingCalls) {
                if (testsupport::failSystemCall(call, errorFor(call)) != nullptr)
                    return std::string("no filter");
            }
            const std::vector<int> openBefore = openDescriptors();
            const int result = holdStandardDescriptors();
            std::string report = std::to_string(result);
            for (int fd = 0; fd <= 2; ++fd)
                report += "; " + describe(fd, before[fd]);
            // Nothing else is left open: no pipe end or /dev/null beyond the numbers held.
            for (int fd : openDescriptors()) {
                if (fd > 2 &&
                    std::find(openBefore.begin(), openBefore.end(), fd) == openBefore.end())
                    report += "; also " + std::to_string(fd);
            }
            return report;
        });
        std::string expected = std::to_string(c.result);
        for (const std::string& state : c.expected)
            expected += "; " + state;
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.report, expected);
    }
}

}  // namespace
}  // namespace console
