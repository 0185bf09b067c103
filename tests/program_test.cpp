// The program and thread boundaries, seen from outside: a helper program runs a chosen main
// action under runProgram, and each case looks at how its process ends and what it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/syscall_filter.hpp"

namespace {

using testsupport::asleep;
using testsupport::interruptHandlerGone;

struct Options {
    std::vector<std::string> environment = {"LC_ALL=C"};
    bool mergeErrorIntoOutput = false;  // one pipe for both: the order of their lines shows
    bool outputReaderGone = false;
    bool interruptIgnoredAtStart = false;
    bool limitAddressSpace = false;
    int interrupts = 0;                // sent once the main action has begun
    bool interruptOnceAsleep = false;  // and the process sleeps
    bool outputToFullDevice = false;
    bool inputClosed = false;
    bool noDeviceFiles = false;  // /dev covered by an empty file system
    bool noPipes = false;        // pipe and pipe2 fail with ENFILE
    int patienceSeconds = 60;    // a process whose descriptors are still open then is killed
};

struct Outcome {
    int status = -1;
    std::string output;
    std::string error;
};

void makePipe(int fds[2]) {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
}

// Waits, for at most half a minute, until `condition` holds for `pid`.
void awaitState(pid_t pid, bool (*condition)(pid_t)) {
    for (int tries = 0; tries < 30000 && !condition(pid); ++tries) {
        ::usleep(1000);
    }
}

// Each interrupt after the first goes once the first has been delivered. With `onceAsleep`, the
// first goes while the process waits, and the reader is let in only once the process waits
// again after it: the interrupt then has met a wait, and a fast reader cannot let the text go
// out whole meanwhile.
void sendInterrupts(pid_t pid, int readyFd, int count, bool onceAsleep) {
    pollfd ready{readyFd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the main action never began";
    if (onceAsleep) awaitState(pid, asleep);
    for (int i = 0; i < count; ++i) {
        if (i > 0) awaitState(pid, interruptHandlerGone);
        ::kill(pid, SIGINT);
    }
    if (onceAsleep) {
        awaitState(pid, interruptHandlerGone);
        awaitState(pid, asleep);
    }
}

// Reads both descriptors until each has ended, for at most `seconds`; false if one has not.
bool readBoth(int outputFd, int errorFd, int seconds, Outcome& run) {
    pollfd fds[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    std::string* into[2] = {&run.output, &run.error};
    for (int rounds = 0; rounds < seconds * 10 && (fds[0].fd >= 0 || fds[1].fd >= 0); ++rounds) {
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    bool ended = fds[0].fd < 0 && fds[1].fd < 0;
    for (pollfd& left : fds) {
        if (left.fd >= 0) ::close(left.fd);
    }
    return ended;
}

// Exit statuses of a child that could not set itself up before exec.
constexpr int kNoPrivateDev = 124;
constexpr int kNoFilter = 125;

Outcome runProbe(const char* mode, const Options& options = {}) {
    int output[2];
    int error[2];
    int ready[2];
    int input[2];
    makePipe(output);
    makePipe(error);
    makePipe(ready);
    makePipe(input);
    if (options.outputReaderGone) ::close(output[0]);
    int errorWriter = options.mergeErrorIntoOutput ? output[1] : error[1];
    std::vector<char*> environment;
    for (const std::string& entry : options.environment) {
        environment.push_back(const_cast<char*>(entry.c_str()));
    }
    environment.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        if (options.outputToFullDevice) {
            int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, 1);
        }
        ::dup2(errorWriter, 2);
        ::dup2(ready[1], 3);
        if (options.inputClosed) ::close(0);
        if (options.noDeviceFiles && !testsupport::hideDeviceFiles().empty())
            ::_exit(kNoPrivateDev);
        if (options.noPipes && (testsupport::failSystemCall(SYS_pipe2, ENFILE) != nullptr ||
                                testsupport::failSystemCall(SYS_pipe, ENFILE) != nullptr))
            ::_exit(kNoFilter);
        if (options.interruptIgnoredAtStart) std::signal(SIGINT, SIG_IGN);
        if (options.limitAddressSpace) {
            rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        char* arguments[] = {const_cast<char*>(BOUNDARY_PROBE), const_cast<char*>(mode), nullptr};
        ::execve(BOUNDARY_PROBE, arguments, environment.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(error[1]);
    ::close(ready[1]);
    ::close(input[0]);
    Outcome run;
    if (options.interrupts > 0) {
        sendInterrupts(pid, ready[0], options.interrupts, options.interruptOnceAsleep);
    }
    int outputFd = options.outputReaderGone ? -1 : output[0];
    if (!readBoth(outputFd, error[0], options.patienceSeconds, run)) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    ::close(input[1]);
    return run;
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool endedByInterrupt(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

const std::string kProgram = "boundary_probe: ";

// How the process ended: an exit status, or -1 for termination by SIGINT.
constexpr int kInterrupted = -1;

bool endedAs(int status, int ending) {
    return ending == kInterrupted ? endedByInterrupt(status) : exitedWith(status, ending);
}

struct EndCase {
    const char* name;
    const char* mode;
    Options options;
    int ending;
    std::string output;  // with standard error merged in when the options say so
    std::string error;
};

TEST(ProgramBoundary, EndsAsTheBoundaryDecides) {
    const std::vector<EndCase> cases = {
        {"normal end: flushed, status 0", "normal", {}, 0, "first line\nsecond line\n", ""},
        {"normal end: a failed final flush is ignored",
         "normal",
         {.outputToFullDevice = true},
         0,
         "",
         ""},
        {"failure: flushed, then reported, status 1",
         "fail",
         {.mergeErrorIntoOutput = true},
         1,
         "logged before\n" + kProgram + "openThing: does not exist (No such file or directory)\n",
         ""},
        {"broken pipe on standard output: silent, status 0",
         "brokenpipe",
         {.outputReaderGone = true},
         0,
         "",
         ""},
        {"broken pipe in a started thread: reported, the program goes on",
         "threadbrokenpipe",
         {.outputReaderGone = true},
         0,
         "",
         kProgram + "<stdout>: commitBuffer: resource vanished (Broken pipe)\n"},
        {"failed thread: reported after a flush, the program goes on",
         "thread",
         {.mergeErrorIntoOutput = true},
         0,
         "main before\nthread line\n" + kProgram + "thread failed\nmain after\n",
         ""},
        {"interrupt: flushed, ended by SIGINT",
         "interrupt",
         {.interrupts = 1},
         kInterrupted,
         "logged before the interrupt\n",
         ""},
        {"interrupt ignored at start: replaced",
         "interrupt",
         {.interruptIgnoredAtStart = true, .interrupts = 1},
         kInterrupted,
         "logged before the interrupt\n",
         ""},
        {"second interrupt: ended at once, nothing flushed",
         "block",
         {.interrupts = 2},
         kInterrupted,
         "",
         ""},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = runProbe(c.mode, c.options);
        EXPECT_TRUE(endedAs(run.status, c.ending)) << "wait status " << run.status;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.error, c.error);
    }
}

// A standard descriptor closed at start is held before the program makes any descriptor: by
// the wrong end of a pipe where /dev/null is missing. With no placeholder at all the program
// runs nothing and ends with status 1, rather than let a later descriptor take the number.
TEST(ProgramBoundary, AClosedStandardDescriptorIsHeldOrTheProgramEndsWithOne) {
    if (std::string why = testsupport::checkSystemCallFilter(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<EndCase> cases = {
        {"no /dev/null: a pipe holds standard input",
         "normal",
         {.inputClosed = true, .noDeviceFiles = true},
         0,
         "first line\nsecond line\n",
         ""},
        {"no /dev/null and no pipe: reported, status 1",
         "normal",
         {.inputClosed = true, .noDeviceFiles = true, .noPipes = true},
         1,
         "",
         kProgram + "/dev/null: openFile: does not exist (No such file or directory)\n"},
        {"nothing closed: no placeholder is needed",
         "normal",
         {.noDeviceFiles = true, .noPipes = true},
         0,
         "first line\nsecond line\n",
         ""},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = runProbe(c.mode, c.options);
        if (exitedWith(run.status, kNoPrivateDev))
            GTEST_SKIP() << "no mount namespace of its own can cover /dev here";
        ASSERT_FALSE(exitedWith(run.status, kNoFilter));
        EXPECT_TRUE(endedAs(run.status, c.ending)) << "wait status " << run.status;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.error, c.error);
    }
}

TEST(ProgramBoundary, BrokenPipeOnAnotherStreamIsReportedAndExitsWithOne) {
    Outcome run = runProbe("socketbrokenpipe");
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.status;
    const std::string head = kProgram + "<socket: ";
    const std::string tail = ">: hClose: resource vanished (Broken pipe)\n";
    EXPECT_EQ(run.error.substr(0, head.size()), head) << run.error;
    ASSERT_GE(run.error.size(), tail.size());
    EXPECT_EQ(run.error.substr(run.error.size() - tail.size()), tail) << run.error;
}

struct InterruptedWriteCase {
    const char* mode;
    char written;
};

// The interrupt comes while standard output waits for its reader, which starts reading only once
// the boundary waits too: what was handed over is flushed, the rest of the text and its line
// feed are not. The initial thread waits for the descriptor itself, or for the lock of another
// writer that waits for it, in its main action or in the top-level boundary's report of a
// failure; the interrupt then takes the failure's place, which is not reported.
TEST(ProgramBoundary, InterruptEndsAWaitOnStandardOutput) {
    const std::vector<InterruptedWriteCase> cases = {
        {"flood", 'f'},
        {"lockwait", 'w'},
        {"reportwait", 'w'},
    };
    for (const InterruptedWriteCase& c : cases) {
        SCOPED_TRACE(c.mode);
        Outcome run = runProbe(c.mode, {.interrupts = 1, .interruptOnceAsleep = true});
        EXPECT_TRUE(endedByInterrupt(run.status)) << run.status;
        EXPECT_GE(run.output.size(), 65536u);
        EXPECT_LT(run.output.size(), 200000u);
        EXPECT_EQ(run.output.find_first_not_of(c.written), std::string::npos);
        EXPECT_EQ(run.error, "");
    }
}

// The interrupt comes as the initial thread goes to its first wait, when the poller may not
// exist yet: it must still end the sleep that follows.
TEST(ProgramBoundary, InterruptAtTheFirstWaitIsNeverMissed) {
    int interrupted = 0;
    for (int i = 0; i < 100; ++i) {
        Outcome run = runProbe("interrupt", {.interrupts = 1, .patienceSeconds = 10});
        if (endedByInterrupt(run.status)) ++interrupted;
    }
    EXPECT_EQ(interrupted, 100);
}

TEST(ProgramBoundary, StartUpCatchesSigpipeAndInstallsTheInterruptHandler) {
    for (bool ignoredAtStart : {false, true}) {
        SCOPED_TRACE(ignoredAtStart ? "SIGINT ignored at start" : "SIGINT as inherited");
        Options options;
        options.interruptIgnoredAtStart = ignoredAtStart;
        Outcome run = runProbe("dispositions", options);
        EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
        EXPECT_EQ(run.output, "SIGPIPE caught\nSIGINT caught siginfo resethand\n");
    }
}

struct LocaleCase {
    const char* environment;
    int status;
    std::string output;  // standard error merged in
};

TEST(ProgramBoundary, LocaleOfTheEnvironmentChoosesTheCharacterSet) {
    const std::string refused = "caf" + kProgram +
                                "<stdout>: commitBuffer: invalid argument (Invalid or "
                                "incomplete multibyte or wide character)\n";
    const std::vector<LocaleCase> cases = {
        {"LC_ALL=C.utf8", 0, "caf\xC3\xA9\nafter\n"},
        {"LC_CTYPE=C.utf8", 0, "caf\xC3\xA9\nafter\n"},
        {"LC_ALL=C", 1, refused},
        {"LC_ALL=xx_XX.nowhere", 1, refused},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.environment);
        Options options;
        options.environment = {c.environment};
        options.mergeErrorIntoOutput = true;
        Outcome run = runProbe("character", options);
        EXPECT_TRUE(exitedWith(run.status, c.status)) << run.status;
        EXPECT_EQ(run.output, c.output);
    }
}

TEST(ProgramBoundary, RefusedMemoryIsReportedAndExitsWithOneFlushingNothing) {
    if (!PROBE_REPLACES_ALLOCATION) {
        GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
    }
    Options limited;
    limited.limitAddressSpace = true;
    Outcome run = runProbe("memory", limited);
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.status;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, kProgram + "out of memory (requested 68719476736 bytes)\n");
}

}  // namespace
