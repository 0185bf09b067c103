// Helpers for the console layer's unit tests: recorded green threads, bounded waits, descriptor
// pairs and forked children. The coroutines live in the .cpp: Clang 14 cannot emit inline ones.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "console/error.hpp"
#include "console/scheduler.hpp"
#include "console/task.hpp"

namespace console::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A case that hangs ends its process by SIGALRM instead.
inline void armWatchdog(unsigned seconds = 120) {
    ::alarm(seconds);
}

namespace detail {

// A task of any result type, awaited through plain functions: the one coroutine that drives it
// then needs no template, and Clang 14 cannot emit template coroutines under its undefined
// behaviour sanitizer with debug information.
struct ErasedAwait {
    void* task;
    void* result;
    bool (*suspend)(void* task, std::coroutine_handle<> awaiting);
    void (*resume)(void* task, void* result);
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) { return suspend(task, awaiting); }
    void await_resume() { resume(task, result); }
};

void driveToEnd(ErasedAwait await);

}  // namespace detail

// Runs the scheduler until `task`, run as the initial thread, completes, and gives its result
// or rethrows its failure.
template <typename T>
T runUntilDone(Task<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    detail::ErasedAwait await{
        &task,
        &result,
        [](void* erased, std::coroutine_handle<> awaiting) {
            return static_cast<Task<T>*>(erased)->await_suspend(awaiting);
        },
        [](void* erased, void* into) {
            if constexpr (std::is_void_v<T>) {
                static_cast<Task<T>*>(erased)->await_resume();
            } else {
                static_cast<std::optional<T>*>(into)->emplace(
                    static_cast<Task<T>*>(erased)->await_resume());
            }
        },
    };
    detail::driveToEnd(await);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// How a recorded thread ended.
struct Outcome {
    bool done = false;
    std::exception_ptr failure;
};

// Starts `task` as a thread that is not the initial one; `outcome` must outlive it.
void spawn(Task<void> task, Outcome* outcome);

// Lets the other threads run, and the descriptors be polled, until *flag is set; gives up after
// about twenty seconds. Returns the flag.
Task<bool> waitFor(const bool* flag);

// Does what the SIGINT handler does: the initial thread is to be interrupted.
Task<void> interruptInitialThread();

// Lets every runnable thread run and the descriptors be polled a few times.
Task<void> settle();

// The failure text of an exception, or "" when there is none.
inline std::string failureTextOf(const std::exception_ptr& failure) {
    return failure ? failureText(failure) : std::string();
}

// Two descriptors, closed at the end unless released. The scheduler forgets them first, so
// that a later descriptor with the same number is watched afresh.
struct DescriptorPair {
    int first = -1;
    int second = -1;
    DescriptorPair() = default;
    DescriptorPair(const DescriptorPair&) = delete;
    DescriptorPair& operator=(const DescriptorPair&) = delete;
    ~DescriptorPair() {
        closeOne(first);
        closeOne(second);
    }
    static void closeOne(int& fd) {
        if (fd < 0) return;
        Scheduler::instance().forgetDescriptor(fd);
        ::close(fd);
        fd = -1;
    }
    // Hands `fd` over to a new owner, such as a stream.
    static int release(int& fd) { return std::exchange(fd, -1); }
};

inline void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// pipe: `first` reads, `second` writes; both non-blocking.
inline void makePipe(DescriptorPair& pair) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    pair.first = fds[0];
    pair.second = fds[1];
}

// Both ends non-blocking.
inline void makeSocketPair(DescriptorPair& pair, int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    pair.first = fds[0];
    pair.second = fds[1];
}

// Writes all of `data` to a non-blocking descriptor, waiting whenever it is full.
Task<void> writeAllTo(int fd, std::string data);

// Reads a non-blocking descriptor until the end of input, appending to *into.
Task<void> readAllFrom(int fd, std::string* into);

// Reads a descriptor until the end of input, or until it has nothing more for now.
inline std::string readToEnd(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
}

struct ChildReport {
    int status = -1;  // as waitpid gives it
    std::string report;
};

// Runs `body` in a forked child and returns its wait status and the text that `body` returned.
// The child may redirect its standard descriptors freely; it ends by _exit, so nothing of the
// parent's state runs at its end.
template <typename Body>
ChildReport inChild(Body body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        armWatchdog(60);
        std::string report = body();
        const char* at = report.data();
        std::size_t left = report.size();
        while (left > 0) {
            ssize_t written = ::write(fds[1], at, left);
            if (written <= 0) ::_exit(3);
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildReport result;
    result.report = readToEnd(fds[0]);
    ::close(fds[0]);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace console::testing
