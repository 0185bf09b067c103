#include "console/program.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>

#include "console/error.hpp"
#include "console/scheduler.hpp"
#include "console/standard_descriptors.hpp"
#include "console/stream.hpp"

namespace console {

namespace {

constexpr int kOwnMappingThreshold = 128 * 1024;

void ignoreSignal(int) {}

void noteInterrupt(int, siginfo_t*, void*) {
    Scheduler::noteInterrupt();
}

void installHandlers() {
    struct sigaction pipe {};
    pipe.sa_handler = &ignoreSignal;  // caught, not ignored: writes fail with EPIPE instead
    sigemptyset(&pipe.sa_mask);
    ::sigaction(SIGPIPE, &pipe, nullptr);

    struct sigaction interrupt {};
    interrupt.sa_sigaction = &noteInterrupt;
    interrupt.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&interrupt.sa_mask);
    ::sigaction(SIGINT, &interrupt, nullptr);
}

void restoreDefaultHandlers() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGINT, &standard, nullptr);
    ::sigaction(SIGPIPE, &standard, nullptr);
}

// Other threads stop where they stand: nothing runs after this, no destructor included.
[[noreturn]] void endWithStatus(int status) {
    restoreDefaultHandlers();
    ::_exit(status);
}

[[noreturn]] void endByInterrupt() {
    restoreDefaultHandlers();
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    ::kill(::getpid(), SIGINT);
    ::_exit(1);  // not reached: the default disposition ends the process
}

// Flushes both standard streams, dropping their failures; only the interrupt passes.
Task<void> flushStandardStreams() {
    try {
        co_await flushStream(standardOutput());
    } catch (const Interrupt&) {
        throw;
    } catch (...) {
    }
    try {
        co_await flushStream(standardError());
    } catch (const Interrupt&) {
        throw;
    } catch (...) {
    }
}

bool isInterrupt(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Interrupt&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isBrokenPipeOnStandardOutput(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const IOError& error) {
        return error.kind == ErrorKind::ResourceVanished && error.errorNumber == EPIPE &&
               error.stream != nullptr && error.stream == existingStandardOutput();
    } catch (...) {
        return false;
    }
}

Task<void> reportFailure(std::exception_ptr failure) {
    std::string text = failureText(failure);
    co_await reportError(std::move(text));
}

Detached topLevel(MainAction action) {
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure raised while the boundary runs takes the place of the one it handles.
    for (;;) {
        std::exception_ptr during;
        try {
            co_await flushStandardStreams();
        } catch (...) {
            during = std::current_exception();
        }
        if (during) {
            failure = during;
            continue;
        }
        if (!failure) {
            if (Scheduler::instance().interruptNoted()) endByInterrupt();
            endWithStatus(0);
        }
        if (isInterrupt(failure)) endByInterrupt();
        if (isBrokenPipeOnStandardOutput(failure)) endWithStatus(0);
        try {
            co_await reportFailure(failure);
        } catch (...) {
            during = std::current_exception();
        }
        if (during) {
            failure = during;
            continue;
        }
        endWithStatus(1);
    }
}

Detached threadBoundary(Task<void> action) {
    std::exception_ptr failure;
    try {
        co_await action;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await reportFailure(std::move(failure));
}

}  // namespace

void runProgram(const char* invocationName, MainAction action) {
    // A fixed threshold keeps long lines in mappings of their own, which go back to the system
    // when the line is done; the C library's sliding threshold would keep them in the heap.
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
    setProgramName(invocationName);
    // Before the locale, the poller or the resolver can make a descriptor that takes 0 to 2.
    if (int error = holdStandardDescriptors(); error != 0) {
        IOError failure = errnoError("openFile", error);
        failure.name = "/dev/null";
        writeReportLine(errorText(failure));
        std::_Exit(1);
    }
    std::setlocale(LC_CTYPE, "");
    Scheduler& scheduler = Scheduler::instance();
    installHandlers();
    Detached initial = topLevel(action);
    scheduler.schedule(initial.handle, true);
    bool never = false;
    scheduler.runUntil(never);
    std::abort();  // not reached: the top-level boundary ends the process
}

void startThread(Task<void> action) {
    Detached thread = threadBoundary(std::move(action));
    Scheduler::instance().schedule(thread.handle, false);
}

Task<void> reportError(std::string text) {
    // The interrupt is no failure of the flush: it goes on to the top-level boundary, and the
    // report with it.
    try {
        co_await flushStream(standardOutput());
    } catch (const Interrupt&) {
        throw;
    } catch (...) {
    }
    writeReportLine(text);
}

}  // namespace console
