// Green threads on the process's one OS thread: a run queue, descriptor waits over epoll, timed
// waits, turns, and the delivery of the interrupt to the initial thread.
//
// Only one thread runs at a time; it gives way when it ends, waits (for a descriptor, a lock or
// a time), or reaches a yield point after its share of time is used up. When no thread can run,
// the process sleeps in one epoll_wait.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <vector>

#include "console/task.hpp"

namespace console {

struct DescriptorWait;

// Raised in the initial thread by the first SIGINT.
class Interrupt : public std::exception {
  public:
    const char* what() const noexcept override { return "user interrupt"; }
};

class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;

    // A suspended thread's registration. `cancel` takes it out of whatever it waits in, so that
    // the interrupt can end the wait at once.
    struct Wait {
        std::coroutine_handle<> handle;
        bool initial = false;
        void (*cancel)(Wait&) = nullptr;
    };

    static Scheduler& instance();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Makes a thread runnable at the back of the run queue.
    void schedule(std::coroutine_handle<> handle, bool initial);
    void wake(Wait& wait);

    bool currentIsInitial() const noexcept { return currentInitial_; }
    bool turnExpired() const noexcept;

    // Registers `wait` for its descriptor and direction. False when the descriptor cannot be
    // watched (a regular file is always ready): the caller goes on at once.
    bool watchDescriptor(DescriptorWait& wait);
    // Drops what is known of a descriptor that is about to be closed.
    void forgetDescriptor(int fd) noexcept;

    void addTimer(Clock::time_point deadline, Wait& wait);

    // Called on the initial thread's wait: becomes the wait the interrupt ends.
    void noteInitialWait(Wait& wait) noexcept;

    // Async-signal-safe: notes a SIGINT for delivery at the next switch.
    static void noteInterrupt() noexcept;
    bool interruptNoted() const noexcept;
    // True once for the initial thread after the interrupt was delivered; clears it.
    bool takeInterrupt(bool initial) noexcept;
    bool interruptPending(bool initial) const noexcept { return initial && interruptPending_; }

    // Runs threads until `done` becomes true. Throws std::logic_error when no thread can ever
    // run again, which only a faulty test can bring about.
    void runUntil(const bool& done);

  private:
    Scheduler();

    struct DescriptorSlot {
        Wait* reader = nullptr;
        Wait* writer = nullptr;
        bool registered = false;
    };
    struct Runnable {
        std::coroutine_handle<> handle;
        bool initial;
    };

    void ensurePoller();
    void poll(int timeoutMs);
    void fireTimers(Clock::time_point now);
    void deliverInterrupt();
    int nextTimeoutMs() const;
    static void cancelTimer(Wait& wait);
    static void cancelDescriptorWait(Wait& wait);

    int epollFd_ = -1;
    std::deque<Runnable> runQueue_;
    std::vector<DescriptorSlot> slots_;
    std::size_t descriptorWaits_ = 0;
    std::multimap<Clock::time_point, Wait*> timers_;
    Wait* initialWait_ = nullptr;
    bool currentInitial_ = false;
    bool interruptPending_ = false;
    Clock::time_point turnStart_{};
    Clock::time_point lastPoll_{};
};

// Awaitables. Each one raises the interrupt when it resumes the initial thread after a SIGINT.
struct DescriptorWait : Scheduler::Wait {
    int fd;
    bool writable;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    void await_resume() const;
};

inline DescriptorWait waitReadable(int fd) {
    DescriptorWait wait;
    wait.fd = fd;
    wait.writable = false;
    return wait;
}

inline DescriptorWait waitWritable(int fd) {
    DescriptorWait wait;
    wait.fd = fd;
    wait.writable = true;
    return wait;
}

// Gives way to every thread that is runnable now; always suspends.
struct YieldTurn {
    bool initial = false;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept;
    void await_resume() const;
};
inline YieldTurn yieldTurn() {
    return {};
}

// Gives way only when the running thread has used up its share of time.
struct YieldIfDue : YieldTurn {
    bool await_ready() const noexcept;
};
inline YieldIfDue yieldIfDue() {
    return {};
}

struct SleepFor : Scheduler::Wait {
    Scheduler::Clock::duration duration;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const;
};
inline SleepFor sleepFor(Scheduler::Clock::duration duration) {
    SleepFor wait;
    wait.duration = duration;
    return wait;
}

// Throws Interrupt when one is due for this thread.
void raiseInterruptIfDue(bool initial);

}  // namespace console
