/*
 * Lets plain test code run coroutines on the program's scheduler. driveToEnd runs one awaitable to
 * its end and rethrows its failure, while spawn starts a task beside it and records the result in
 * an Outcome. The remaining helpers are awaited inside such tasks to wait for a flag, let others
 * run, or move raw bytes.
 */
#include "console_testing.hpp"

namespace console::testing {

namespace detail {

namespace {

// Everything is caught here because an exception leaving a Detached body terminates the program.
// The flag is set last, so whoever sees it finds the failure already stored.
Detached driveErased(ErasedAwait await, std::exception_ptr* failure, bool* done) {
    try {
        co_await await;
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
}

}  // namespace

void driveToEnd(ErasedAwait await) {
    std::exception_ptr failure;
    bool done = false;
    Detached driver = driveErased(await, &failure, &done);
    Scheduler::instance().schedule(driver.handle, true);
    Scheduler::instance().runUntil(done);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

namespace {

Detached runRecorded(Task<void> task, Outcome* outcome) {
    try {
        co_await task;
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

}  // namespace

// The task moves into the coroutine's frame, but the outcome is only pointed to and must outlive
// the thread.
void spawn(Task<void> task, Outcome* outcome) {
    Detached thread = runRecorded(std::move(task), outcome);
    Scheduler::instance().schedule(thread.handle, false);
}

// Gives up after 20000 sleeps of 1 ms, at least 20 seconds, and then returns false instead of
// throwing.
Task<bool> waitFor(const bool* flag) {
    for (int i = 0; i < 20000 && !*flag; ++i) {
        co_await sleepFor(std::chrono::milliseconds(1));
    }
    co_return *flag;
}

// Tasks are lazy, so the interrupt is noted when this is awaited, not when it is called.
Task<void> interruptInitialThread() {
    Scheduler::noteInterrupt();
    co_return;
}

Task<void> settle() {
    for (int i = 0; i < 5; ++i) {
        co_await sleepFor(std::chrono::milliseconds(1));
    }
}

Task<void> writeAllTo(int fd, std::string data) {
    std::size_t at = 0;
    while (at < data.size()) {
        ssize_t written = ::write(fd, data.data() + at, data.size() - at);
        if (written < 0 && errno == EAGAIN) {
            co_await waitWritable(fd);
            continue;
        }
        if (written < 0) throw errnoError("write", errno);
        at += static_cast<std::size_t>(written);
    }
}

// Finishes only at end of input, so the writing side must close. Bytes read before a failure stay
// in the string.
Task<void> readAllFrom(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN) {
            co_await waitReadable(fd);
            continue;
        }
        if (got < 0) throw errnoError("read", errno);
        if (got == 0) co_return;
        into->append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace console::testing
