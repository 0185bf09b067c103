// A program run by the boundary tests: its first argument picks what its main action does, and
// the test looks at how the process ends and what it leaves on its descriptors.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/error.hpp"
#include "console/program.hpp"
#include "console/scheduler.hpp"
#include "console/stream.hpp"

namespace {

using console::standardOutput;
using console::Task;
using console::writeLine;

// Descriptor 3, when the test gives one, learns that the main action has begun.
void signalReady() {
    ssize_t ignored = ::write(3, "r", 1);
    (void)ignored;
}

Task<void> writeTwoLines() {
    co_await writeLine(standardOutput(), "first line");
    co_await writeLine(standardOutput(), "second line");
}

Task<void> failAfterALine() {
    co_await writeLine(standardOutput(), "logged before");
    throw console::errnoError("openThing", ENOENT);
}

// More than a buffer: the write-out meets the vanished reader.
Task<void> writeToAVanishedReader() {
    co_await writeLine(standardOutput(), std::string(10000, 'x'));
    co_await console::flushStream(standardOutput());
}

Task<void> waitForInterrupt() {
    co_await writeLine(standardOutput(), "logged before the interrupt");
    signalReady();
    for (int i = 0; i < 1000; ++i) {
        co_await console::sleepFor(std::chrono::hours(1));
    }
}

// More than the pipe takes: the interrupt comes while standard output waits for its reader.
Task<void> floodStandardOutput() {
    signalReady();
    co_await writeLine(standardOutput(), std::string(200000, 'f'));
}

Task<void> writeALongLine() {
    co_await writeLine(standardOutput(), std::string(200000, 'w'));
}

// The initial thread waits for standard output's lock while another thread holds it, waiting
// for the reader.
Task<void> waitForTheLockOfAWaitingWriter() {
    console::startThread(writeALongLine());
    for (int i = 0; i < 10000 && !standardOutput().write.lock.held(); ++i) {
        co_await console::yieldTurn();
    }
    signalReady();
    co_await writeLine(standardOutput(), "main");
}

// A blocking platform call: nothing but a second interrupt ends it.
Task<void> blockInAPlatformCall() {
    co_await writeLine(standardOutput(), "lost with the second interrupt");
    signalReady();
    char byte;
    for (int i = 0; i < 1000; ++i) {
        if (::read(0, &byte, 1) >= 0) break;
    }
}

bool mainFailing = false;

// Waits for the main action to fail, then writes more than the pipe takes: it holds standard
// output's lock while it waits for the reader.
Task<void> writeALongLineOnceMainFails() {
    while (!mainFailing) {
        co_await console::yieldTurn();
    }
    signalReady();
    co_await writeLine(standardOutput(), std::string(200000, 'w'));
}

// A failure whose text takes longer than a turn: the boundary gives way between its first flush
// and its report, and the report's flush finds standard output's lock held.
class SlowFailure : public std::exception {
  public:
    const char* what() const noexcept override {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        while (std::chrono::steady_clock::now() < until) {
        }
        return "slow failure";
    }
};

Task<void> failWhileAnotherThreadWaitsToWrite() {
    console::startThread(writeALongLineOnceMainFails());
    co_await console::yieldTurn();
    mainFailing = true;
    throw SlowFailure();
}

bool threadGone = false;

// Marks the end of the thread whose frame holds it.
struct Sentinel {
    bool armed = true;
    Sentinel() = default;
    Sentinel(Sentinel&& other) noexcept { other.armed = false; }
    ~Sentinel() {
        if (armed) threadGone = true;
    }
};

Task<void> failingThread(Sentinel) {
    co_await writeLine(standardOutput(), "thread line");
    throw std::runtime_error("thread failed");
}

Task<void> startAFailingThread() {
    co_await writeLine(standardOutput(), "main before");
    console::startThread(failingThread(Sentinel()));
    for (int i = 0; i < 10000 && !threadGone; ++i) {
        co_await console::yieldTurn();
    }
    co_await writeLine(standardOutput(), threadGone ? "main after" : "the thread went on");
}

Task<void> writeToAVanishedReaderInAThread(Sentinel) {
    co_await writeToAVanishedReader();
}

// Standard output's reader has gone: the thread's report still reaches standard error.
Task<void> startAThreadThatMeetsTheBrokenPipe() {
    console::startThread(writeToAVanishedReaderInAThread(Sentinel()));
    for (int i = 0; i < 10000 && !threadGone; ++i) {
        co_await console::yieldTurn();
    }
    if (!threadGone) throw std::runtime_error("the thread went on");
}

// A broken pipe on a stream other than standard output is an ordinary failure.
Task<void> closeAStreamWhosePeerHasGone() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return;
    ::close(fds[1]);
    console::Socket socket{fds[0], AF_UNIX, SOCK_STREAM, 0, console::SocketStatus::Connected};
    std::shared_ptr<console::Stream> stream = console::wrapSocket(socket);
    co_await writeLine(*stream, "echo");
    co_await console::closeStream(*stream);
}

std::string dispositionOf(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    std::string text = current.sa_handler == SIG_IGN   ? "ignored"
                       : current.sa_handler == SIG_DFL ? "default"
                                                       : "caught";
    if (current.sa_flags & SA_SIGINFO) text += " siginfo";
    if (current.sa_flags & SA_RESETHAND) text += " resethand";
    if (current.sa_flags & SA_RESTART) text += " restart";
    return text;
}

Task<void> showDispositions() {
    co_await writeLine(standardOutput(), "SIGPIPE " + dispositionOf(SIGPIPE));
    co_await writeLine(standardOutput(), "SIGINT " + dispositionOf(SIGINT));
}

Task<void> writeCharacter233() {
    co_await writeLine(standardOutput(), "caf\xE9");
    co_await writeLine(standardOutput(), "after");
}

char* volatile kept;

Task<void> askForTooMuchMemory() {
    co_await writeLine(standardOutput(), "never flushed");
    kept = new char[std::size_t{1} << 36];
    kept[0] = 1;
}

console::MainAction actionFor(std::string_view mode) {
    if (mode == "normal") return writeTwoLines;
    if (mode == "fail") return failAfterALine;
    if (mode == "brokenpipe") return writeToAVanishedReader;
    if (mode == "interrupt") return waitForInterrupt;
    if (mode == "block") return blockInAPlatformCall;
    if (mode == "flood") return floodStandardOutput;
    if (mode == "lockwait") return waitForTheLockOfAWaitingWriter;
    if (mode == "reportwait") return failWhileAnotherThreadWaitsToWrite;
    if (mode == "thread") return startAFailingThread;
    if (mode == "threadbrokenpipe") return startAThreadThatMeetsTheBrokenPipe;
    if (mode == "socketbrokenpipe") return closeAStreamWhosePeerHasGone;
    if (mode == "dispositions") return showDispositions;
    if (mode == "character") return writeCharacter233;
    if (mode == "memory") return askForTooMuchMemory;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    console::MainAction action = argc > 1 ? actionFor(argv[1]) : nullptr;
    if (action == nullptr) return 2;
    console::runProgram(argv[0], action);
}
