// orvaline run as a child process: its bytes, its writes, and what outside circumstances change.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvaline/literal.hpp"

// POSIX leaves this declaration to the program; environmentFor copies the entries from here.
extern char** environ;

namespace {

// The whole output, 16 bytes a row.
constexpr std::array<unsigned char, 107> kExpected = {
    0x61, 0x20, 0x3d, 0x20, 0x22, 0x6d, 0x61, 0x69, 0x6e, 0x20, 0x3d, 0x20, 0x70, 0x75, 0x74, 0x53,
    0x74, 0x72, 0x4c, 0x6e, 0x20, 0x24, 0x20, 0x5c, 0x22, 0x61, 0x20, 0x3d, 0x20, 0x5c, 0x22, 0x20,
    0x2b, 0x2b, 0x20, 0x73, 0x68, 0x6f, 0x77, 0x20, 0x61, 0x20, 0x2b, 0x2b, 0x20, 0x5c, 0x22, 0x5c,
    0x5c, 0x6e, 0x5c, 0x22, 0x20, 0x2b, 0x2b, 0x20, 0x61, 0x22, 0x0a, 0x6d, 0x61, 0x69, 0x6e, 0x20,
    0x3d, 0x20, 0x70, 0x75, 0x74, 0x53, 0x74, 0x72, 0x4c, 0x6e, 0x20, 0x24, 0x20, 0x22, 0x61, 0x20,
    0x3d, 0x20, 0x22, 0x20, 0x2b, 0x2b, 0x20, 0x73, 0x68, 0x6f, 0x77, 0x20, 0x61, 0x20, 0x2b, 0x2b,
    0x20, 0x22, 0x5c, 0x6e, 0x22, 0x20, 0x2b, 0x2b, 0x20, 0x61, 0x0a,
};

const std::string& expectedOutput() {
    static const std::string bytes(kExpected.begin(), kExpected.end());
    return bytes;
}

// A hang of the child fails the test instead of stalling it; nothing is judged by this time.
constexpr int kGuardMs = 60000;

enum class Input { DevNull, Closed, EndlessPipe };
// DevFull makes writes fail for lack of space, and ReaderGone is a pipe whose read end is closed
// before the fork. Descriptor uses outputFd, which stays the caller's to close.
enum class Output { Pipe, DevFull, ReaderGone, Closed, Descriptor };

struct Launch {
    std::vector<std::string> arguments;  // after argv[0]
    // Variables set (a value) or removed (no value) in the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    Input input = Input::DevNull;
    Output output = Output::Pipe;
    int outputFd = -1;                 // for Output::Descriptor
    // The first element has to be a path, because execve does not search PATH.
    std::vector<std::string> wrapper;  // a command that runs the program, such as strace
};

struct Outcome {
    // Stays -1 if waitpid fails, and the wait macros do not take that value for a normal exit, so
    // it cannot pass as success.
    int status = -1;  // as waitpid reports it
    std::string out;  // what the standard output pipe received, for Output::Pipe
    std::string err;
};

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The result points into the given strings, so the vector must outlive it and stay unchanged. The
// closing null pointer is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Drops each inherited entry that the launch names, then appends the ones that have a value. With
// LC_ALL unset and LANG set to "C", both inherited entries go and only "LANG=C" comes back.
// Appending without dropping would leave two entries of one name, and a lookup could find the old
// one.
std::vector<std::string> environmentFor(const Launch& run) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : run.environment) {
            if (entry.substr(0, entry.find('=')) == name) replaced = true;
        }
        if (!replaced) result.emplace_back(entry);
    }
    for (const auto& [name, value] : run.environment) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// Reads both pipes to their end, then reaps the child.
Outcome runOrvaline(const Launch& run) {
    // The order is wrapper, program, arguments, so that a wrapper such as strace receives the
    // program and its arguments as its own trailing words.
    std::vector<std::string> argv = run.wrapper;
    argv.emplace_back(ORVALINE_PATH);
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    // Every string and pointer array is built before the fork, because the child may not allocate
    // memory between fork and execve.
    std::vector<std::string> envp = environmentFor(run);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envpPointers = pointers(envp);

    // The -1 marks an end that this launch does not use, and the later closes test for it.
    // O_CLOEXEC keeps the original ends out of the program, while the copies that dup2 makes in
    // the child do not carry the flag and survive execve.
    int outPipe[2] = {-1, -1}, errPipe[2], inPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    if (run.output == Output::Pipe || run.output == Output::ReaderGone) {
        if (pipe2(outPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    // Closed before the fork so that neither process holds a read end; a copy left in the child
    // would still count as a reader.
    if (run.output == Output::ReaderGone) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    if (run.input == Input::EndlessPipe && pipe2(inPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int devFull = open("/dev/full", O_WRONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int out = -1;
        switch (run.output) {
            case Output::Pipe:
            case Output::ReaderGone:
                out = outPipe[1];
                break;
            case Output::DevFull:
                out = devFull;
                break;
            case Output::Descriptor:
                out = run.outputFd;
                break;
            case Output::Closed:
                break;
        }
        const int in = run.input == Input::EndlessPipe ? inPipe[0] : devNull;
        // Status 126 stands for a failed redirection and 127 for a failed execve, so the text from
        // describe tells a broken launch from a failure of the program.
        if (dup2(errPipe[1], 2) < 0) _exit(126);
        if (out >= 0 && dup2(out, 1) < 0) _exit(126);
        if (run.input != Input::Closed && dup2(in, 0) < 0) _exit(126);
        if (run.output == Output::Closed) close(1);
        if (run.input == Input::Closed) close(0);
        close_range(3, ~0U, 0);  // a pty's descriptors and the test's files are not O_CLOEXEC
        // A broken pipe must not end the program whatever the test process inherited.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        // The signal mask survives execve, so a signal blocked in the test process would otherwise
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argvPointers[0], argvPointers.data(), envpPointers.data());
        _exit(127);
    }
    // The parent has to give up its write ends: a pipe reports its end only when the last writer
    // is closed, and the loop below would otherwise wait until the guard time runs out.
    close(errPipe[1]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (inPipe[0] >= 0) close(inPipe[0]);
    close(devNull);
    close(devFull);

    Outcome outcome;
    // Both pipes are watched together, because a child that fills one while the parent waits on
    // the other would block for good.
    std::vector<pollfd> fds = {{errPipe[0], POLLIN, 0}};
    if (outPipe[0] >= 0) fds.push_back({outPipe[0], POLLIN, 0});
    // Counts the pipes that have not ended yet; the loop is over when it reaches zero.
    std::size_t open = fds.size();
    while (open > 0) {
        const int ready = poll(fds.data(), fds.size(), kGuardMs);
        // The guard time applies to each poll, so it limits a silence and not the whole run. The
        // killed child is still reaped below.
        if (ready == 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the child did not finish";
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (auto& p : fds) {
            // A hang-up without data also sets revents, and the read then returns 0, which is how
            // the end is noticed.
            if (p.fd < 0 || p.revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                (p.fd == errPipe[0] ? outcome.err : outcome.out).append(buffer, n);
            } else if (n == 0 || errno != EINTR) {
                // Reached at the end of a pipe or on a real error, while an interrupted read is
                // simply tried again. Poll skips negative descriptors, so the entry can stay in
                // the vector.
                close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    // Finds something to close only when the loop was left early, by the guard or by a poll error.
    for (auto& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    if (inPipe[1] >= 0) close(inPipe[1]);  // held open until the end: the input never ends
    return outcome;
}

// Asks for silence on standard error as well as status 0, so a program that complains and still
// exits normally fails.
void expectCleanSuccess(const Outcome& outcome) {
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << describe(outcome.status);
    EXPECT_EQ(outcome.err, "");
}

// --- strace: the one way to see each write that the program makes ----------------------------

std::optional<std::string> findStrace() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current directory, as it does for a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

struct Traced {
    Outcome outcome;
    // A failed write appears as -1, since strace prints the return value ahead of the error name.
    std::vector<long> writesToStdout;  // the result of each write(1, ...), in order
    std::string log;
};

// Runs the program under `strace -f -e trace=write` with string contents left out, so that each
// line ends in "write(FD, ""..., SIZE)   = RESULT". Empty when strace is absent or cannot trace.
std::optional<Traced> runTraced(Launch run, std::string* whyNot) {
    // The launch was taken by value, so the wrapper and the extra variable added below do not
    // reach the caller's copy.
    const auto strace = findStrace();
    if (!strace) {
        *whyNot = "strace is not installed: the sizes of the writes cannot be seen";
        return std::nullopt;
    }
    char logPath[] = "/tmp/orvaline_test_strace_XXXXXX";
    const int logFd = mkstemp(logPath);
    if (logFd < 0) {
        *whyNot = std::string("mkstemp: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Only the name is needed from here on: strace opens the file itself through -o, and the log
    // is read back by name after the run.
    close(logFd);
    run.wrapper = {*strace, "-f", "-qq", "-s", "0", "-e", "trace=write", "-o", logPath};
    // LeakSanitizer cannot run under a tracer; leaks are checked by the untraced runs.
    run.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    Traced traced;
    traced.outcome = runOrvaline(run);
    std::ifstream file(logPath);
    std::stringstream content;
    content << file.rdbuf();
    traced.log = content.str();
    unlink(logPath);
    std::stringstream lines(traced.log);
    std::string line;
    bool sawAnyWrite = false;
    while (std::getline(lines, line)) {
        // Searched for anywhere in the line, because -f can put a process id in front. For
        // "write(1, ""..., 59)   = 59", the number after the parenthesis is descriptor 1 and the
        // one after the last " = " is the result 59.
        const auto call = line.find("write(");
        const auto result = line.rfind(" = ");  // strace pads before the " = "
        if (call == std::string::npos || result == std::string::npos) continue;
        // Set for a write to whatever descriptor, since it only has to show that tracing worked.
        sawAnyWrite = true;
        if (std::strtol(line.c_str() + call + 6, nullptr, 10) != 1) continue;
        traced.writesToStdout.push_back(std::strtol(line.c_str() + result + 3, nullptr, 10));
    }
    // Without a single traced write and with ptrace named on standard error, the environment
    // forbids tracing and the caller skips. A run that is silent for another reason is returned,
    // so that the caller's checks fail on it.
    if (!sawAnyWrite && traced.outcome.err.find("ptrace") != std::string::npos) {
        *whyNot = "strace cannot trace here: " + traced.outcome.err;
        return std::nullopt;
    }
    return traced;
}

// --- the bytes ------------------------------------------------------------------------------

TEST(Orvaline, WritesTheHundredAndSevenBytesToAPipe) {
    const Outcome outcome = runOrvaline({});
    expectCleanSuccess(outcome);
    EXPECT_EQ(outcome.out, expectedOutput());
}

TEST(Orvaline, WritesTheHundredAndSevenBytesToARegularFile) {
    char path[] = "/tmp/orvaline_test_out_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    Launch run;
    run.output = Output::Descriptor;
    run.outputFd = fd;
    const Outcome outcome = runOrvaline(run);
    expectCleanSuccess(outcome);
    // Larger than the expected 107 bytes, so surplus output would show up in the comparison
    // instead of being cut off.
    std::string content(200, '\0');
    // Reads from offset 0 explicitly, because the child's descriptor shares its file offset with
    // this one and its writes have moved it to the end.
    const ssize_t n = pread(fd, content.data(), content.size(), 0);
    close(fd);
    unlink(path);
    ASSERT_GE(n, 0);
    content.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(content, expectedOutput());
}

// Checks the expected bytes against the renderer without starting the program, so a mistake in the
// table cannot go unnoticed just because the program makes the same one.
TEST(Orvaline, SecondLineIsTheStoredTextAndFirstLineItsLiteral) {
    const std::string& bytes = expectedOutput();
    const auto firstFeed = bytes.find('\n');
    ASSERT_EQ(firstFeed, 58u);
    ASSERT_EQ(bytes.back(), '\n');
    const std::string line1 = bytes.substr(0, firstFeed);
    // Leaves out both line feeds: 107 - 58 - 2 gives the 47 characters between them.
    const std::string line2 = bytes.substr(firstFeed + 1, bytes.size() - firstFeed - 2);
    EXPECT_EQ(line2.size(), 47u);
    // Widening byte by byte is correct here because every expected byte is ASCII, where byte and
    // code point have the same value.
    EXPECT_EQ(line1, "a = " + orvaline::renderLiteral(std::u32string(line2.begin(), line2.end())));
}

TEST(Orvaline, ArgumentsChangeNothing) {
    const std::vector<std::vector<std::string>> argumentLists = {
        {"x"}, {"--help"}, {"-v", "--version"}, {""}, {"a", "b", "c", "\n", "\xff"}};
    for (const auto& arguments : argumentLists) {
        Launch run;
        run.arguments = arguments;
        const Outcome outcome = runOrvaline(run);
        // The first argument names the case in a failure message, so no list may be empty.
        SCOPED_TRACE(arguments.front());
        expectCleanSuccess(outcome);
        EXPECT_EQ(outcome.out, expectedOutput());
    }
}

TEST(Orvaline, LocalesGiveTheSameBytes) {
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // LC_ALL outranks LC_CTYPE, which outranks LANG. The cases about LANG therefore remove the
    // other two first, or an inherited value would decide instead.
    const std::vector<Env> cases = {
        {{"LC_ALL", "C"}},
        {{"LC_ALL", "C.utf8"}},
        {{"LC_ALL", "POSIX"}},
        {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", "C"}},
        {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", "C.utf8"}},
        {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", "POSIX"}},
        {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", std::nullopt}},
    };
    for (const auto& environment : cases) {
        Launch run;
        run.environment = environment;
        // The variable under test has to come last in its case, since only that one is named in
        // the message, for example "LANG=(unset)".
        SCOPED_TRACE(environment.back().first + "=" +
                     environment.back().second.value_or("(unset)"));
        const Outcome outcome = runOrvaline(run);
        expectCleanSuccess(outcome);
        EXPECT_EQ(outcome.out, expectedOutput());
    }
}

TEST(Orvaline, StandardInputIsNeverRead) {
    // A read would fail on the closed descriptor, end at once on /dev/null, and block on the
    // endless pipe until the guard kills the child.
    for (Input input : {Input::Closed, Input::EndlessPipe, Input::DevNull}) {
        Launch run;
        run.input = input;
        SCOPED_TRACE(static_cast<int>(input));
        const Outcome outcome = runOrvaline(run);
        expectCleanSuccess(outcome);
        EXPECT_EQ(outcome.out, expectedOutput());
    }
}

// --- lost output: status 0 and silence --------------------------------------------------------

TEST(Orvaline, LostOutputEndsWithStatusZeroAndNothingOnStandardError) {
    const std::vector<std::pair<const char*, Output>> cases = {
        {"/dev/full", Output::DevFull},
        {"a pipe whose reader has gone", Output::ReaderGone},
        {"descriptor 1 closed", Output::Closed},
    };
    // What was written cannot be collected in these cases, so only the ending is judged. The child
    // starts with the default SIGPIPE action, and a death by that signal would fail the check too.
    for (const auto& [what, output] : cases) {
        SCOPED_TRACE(what);
        Launch run;
        run.output = output;
        expectCleanSuccess(runOrvaline(run));
    }
}

// --- the writes -------------------------------------------------------------------------------

TEST(Orvaline, OnAPipeTheOutputIsOneWriteOfAllTheBytes) {
    std::string whyNot;
    const auto traced = runTraced({}, &whyNot);
    if (!traced) GTEST_SKIP() << whyNot;
    expectCleanSuccess(traced->outcome);
    EXPECT_EQ(traced->outcome.out, expectedOutput());
    // Compares the list of writes and not just their sum: 59 followed by 48 would deliver the same
    // bytes and still fail.
    EXPECT_EQ(traced->writesToStdout, std::vector<long>{107}) << traced->log;
}

struct Pty {
    int master = -1;
    int slave = -1;
    // Runs on every way out of a test, including a failed assertion or a skip; -1 marks an end
    // that was never opened.
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// A raw terminal, so that the bytes on the master are the bytes written (no "\r\n").
void openRawPty(Pty& pty) {
    ASSERT_EQ(openpty(&pty.master, &pty.slave, nullptr, nullptr, nullptr), 0)
        << std::strerror(errno);
    termios mode{};
    ASSERT_EQ(tcgetattr(pty.slave, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &mode), 0);
}

// What the terminal shows, read until `size` bytes came (the parent still holds the slave, so
// the master never reports the end).
std::string readTerminal(int master, std::size_t size) {
    std::string seen;
    while (seen.size() < size) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, kGuardMs);
        if (ready < 0 && errno == EINTR) continue;
        // Covers both the expired guard time and a poll error. The text is then returned short, so
        // the caller's comparison fails instead of the test hanging.
        if (ready <= 0) break;
        char buffer[512];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, n);
    }
    return seen;
}

TEST(Orvaline, OnATerminalTheOutputIsOneWritePerLine) {
    Pty pty;
    // A fatal assertion leaves only the function it stands in, so the test has to check for one
    // here before it uses the descriptors.
    ASSERT_NO_FATAL_FAILURE(openRawPty(pty));
    Launch run;
    run.output = Output::Descriptor;
    run.outputFd = pty.slave;
    std::string whyNot;
    const auto traced = runTraced(run, &whyNot);
    if (!traced) GTEST_SKIP() << whyNot;
    expectCleanSuccess(traced->outcome);
    // The terminal is read only after the child has ended; its output waits in the terminal's
    // buffer, kept alive by the slave end that the test still holds.
    EXPECT_EQ(readTerminal(pty.master, expectedOutput().size()), expectedOutput());
    // The first line is 58 characters and its feed, the second 47 and its feed, which makes 59 +
    // 48 = 107.
    EXPECT_EQ(traced->writesToStdout, (std::vector<long>{59, 48})) << traced->log;
}

// Checks the terminal's bytes without strace, so this still runs where the traced test is skipped,
// and with leak detection left as the environment has it.
TEST(Orvaline, WritesTheHundredAndSevenBytesToATerminal) {
    Pty pty;
    ASSERT_NO_FATAL_FAILURE(openRawPty(pty));
    Launch run;
    run.output = Output::Descriptor;
    run.outputFd = pty.slave;
    const Outcome outcome = runOrvaline(run);
    expectCleanSuccess(outcome);
    EXPECT_EQ(readTerminal(pty.master, expectedOutput().size()), expectedOutput());
}

}  // namespace
