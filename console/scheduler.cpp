/*
 * Runs coroutines in turns from one loop: a suspended coroutine sits in the run queue, in a
 * descriptor slot or in the timer map, and runUntil resumes whatever reaches the front of the
 * queue. The awaitables at the end fill in a wait and register it; poll and the timers move it
 * back to the queue through wake. The state has no lock because one OS thread runs it all; only
 * the signal handler cuts in, and it touches just the flag and the event descriptor. An interrupt
 * travels from that flag to a pending mark, which the initial thread turns into an exception as it
 * resumes.
 */
#include "console/scheduler.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "console/error.hpp"
#include "console/sys.hpp"

namespace console {

namespace {

// How long a thread may run before its next yield point gives way, and how long runnable
// threads may keep the descriptors from being polled.
constexpr auto kTurnShare = std::chrono::milliseconds(2);

// All bits set, so it can't equal a key made from a descriptor number.
constexpr std::uint64_t kInterruptKey = ~std::uint64_t{0};
constexpr std::uint32_t kWatchedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// Hang-up and error stand in both masks, so one such event wakes reader and writer alike, and each
// learns the cause from its next call.
constexpr std::uint32_t kReadableEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWritableEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

// The SIGINT handler sets the flag and wakes the poller through the event descriptor.
volatile std::sig_atomic_t interruptNotedFlag = 0;
// Stays -1 until the poller exists. The handler loads it, which is why it must be lock-free.
std::atomic<int> interruptEventFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

Scheduler& Scheduler::instance() {
    static Scheduler* scheduler = new Scheduler;  // never destroyed: threads may outlive main
    return *scheduler;
}

Scheduler::Scheduler() {
    turnStart_ = lastPoll_ = Clock::now();
}

// Made at the first wait, so that a program that never waits makes no descriptor of its own.
void Scheduler::ensurePoller() {
    if (epollFd_ >= 0) return;
    int epollFd = sys::epollCreate();
    if (epollFd < 0) throw errnoError("epoll_create", -epollFd);
    epollFd_ = epollFd;
    int eventFd = sys::eventFd();
    if (eventFd < 0) throw errnoError("eventfd", -eventFd);
    interruptEventFd.store(eventFd);
    int added = sys::epollAdd(epollFd_, eventFd, EPOLLIN, kInterruptKey);
    if (added < 0) throw errnoError("epoll_ctl", -added);
}

void Scheduler::schedule(std::coroutine_handle<> handle, bool initial) {
    runQueue_.push_back({handle, initial});
}

// The initial wait is forgotten before queueing; otherwise a later interrupt would queue the same
// handle a second time.
void Scheduler::wake(Wait& wait) {
    if (initialWait_ == &wait) initialWait_ = nullptr;
    schedule(wait.handle, wait.initial);
}

bool Scheduler::turnExpired() const noexcept {
    return Clock::now() - turnStart_ >= kTurnShare;
}

bool Scheduler::watchDescriptor(DescriptorWait& wait) {
    const int fd = wait.fd;
    if (fd < 0) return false;
    ensurePoller();
    // Slots are indexed by descriptor number: with 3 slots, descriptor 7 grows the table to 8.
    if (static_cast<std::size_t>(fd) >= slots_.size()) slots_.resize(fd + 1);
    DescriptorSlot& slot = slots_[fd];
    if (!slot.registered) {
        // Edge-triggered and registered once for the descriptor's life: a waiter waits only
        // after its call met EAGAIN, and every new arrival after that raises a fresh edge.
        int added = sys::epollAdd(epollFd_, fd, kWatchedEvents, static_cast<std::uint64_t>(fd));
        if (added == -EPERM) return false;  // a regular file: always ready
        if (added < 0 && added != -EEXIST) throw errnoError("epoll_ctl", -added);
        slot.registered = true;
    }
    Wait*& place = wait.writable ? slot.writer : slot.reader;
    if (place != nullptr) {
        // Two threads on one direction of one descriptor: the later one retries on its next turn.
        schedule(wait.handle, wait.initial);
        return true;
    }
    // The slot points into the awaitable itself, which stays in place while its coroutine is
    // suspended. The retry path above leaves the wait unnoted, since its handle is already queued.
    place = &wait;
    ++descriptorWaits_;
    wait.cancel = &Scheduler::cancelDescriptorWait;
    noteInitialWait(wait);
    return true;
}

void Scheduler::cancelDescriptorWait(Wait& wait) {
    Scheduler& self = instance();
    const auto& waiting = static_cast<const DescriptorWait&>(wait);
    if (static_cast<std::size_t>(waiting.fd) >= self.slots_.size()) return;
    DescriptorSlot& slot = self.slots_[waiting.fd];
    Wait*& place = waiting.writable ? slot.writer : slot.reader;
    // Only the wait that holds the place may clear it, so the count drops once per registered
    // wait.
    if (place != &wait) return;
    place = nullptr;
    --self.descriptorWaits_;
}

// Clearing the slot also clears its registered mark, so a new descriptor that reuses the number is
// added to epoll again.
void Scheduler::forgetDescriptor(int fd) noexcept {
    if (fd >= 0 && static_cast<std::size_t>(fd) < slots_.size()) slots_[fd] = DescriptorSlot{};
}

void Scheduler::addTimer(Clock::time_point deadline, Wait& wait) {
    // Before the wait, as for a descriptor: a SIGINT that comes between the loop's look at its
    // flag and the poll's sleep must find the event descriptor to wake that sleep.
    ensurePoller();
    timers_.emplace(deadline, &wait);
    wait.cancel = &Scheduler::cancelTimer;
    noteInitialWait(wait);
}

void Scheduler::cancelTimer(Wait& wait) {
    auto& timers = instance().timers_;
    // The map is keyed by deadline, which the wait doesn't carry, hence the linear search by
    // address.
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second == &wait) {
            timers.erase(it);
            return;
        }
    }
}

void Scheduler::noteInitialWait(Wait& wait) noexcept {
    if (wait.initial) initialWait_ = &wait;
}

void Scheduler::noteInterrupt() noexcept {
    // The flag is set before the write, so a loop woken by the event descriptor finds it set.
    interruptNotedFlag = 1;
    int fd = interruptEventFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
}

bool Scheduler::interruptNoted() const noexcept {
    return interruptNotedFlag != 0;
}

bool Scheduler::takeInterrupt(bool initial) noexcept {
    if (!initial || !interruptPending_) return false;
    interruptPending_ = false;
    return true;
}

void Scheduler::deliverInterrupt() {
    // Cleared before the counter is drained: a signal landing in between sets the flag again and
    // is still seen. Draining stops the level-triggered event descriptor from waking each later
    // poll.
    interruptNotedFlag = 0;
    std::uint64_t count;
    int fd = interruptEventFd.load(std::memory_order_relaxed);
    if (fd >= 0) (void)sys::readSome(fd, &count, sizeof count);
    interruptPending_ = true;
    if (Wait* wait = initialWait_) {
        initialWait_ = nullptr;
        // Without the cancel, a later event or deadline would resume a coroutine that has already
        // moved on. If no wait is noted, the pending mark stays until the initial thread next
        // resumes from an awaitable.
        if (wait->cancel) wait->cancel(*wait);
        schedule(wait->handle, true);
    }
}

int Scheduler::nextTimeoutMs() const {
    if (timers_.empty()) return -1;
    auto left = timers_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: 0.3 ms left gives 1, where rounding down would give 0 and spin until the
    // deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Scheduler::fireTimers(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Wait* wait = timers_.begin()->second;
        timers_.erase(timers_.begin());
        wake(*wait);
    }
}

void Scheduler::poll(int timeoutMs) {
    ensurePoller();
    epoll_event events[256];
    // A negative result skips the loop, and due timers still fire below.
    int ready = sys::epollWait(epollFd_, events, 256, timeoutMs);
    for (int i = 0; i < ready; ++i) {
        std::uint64_t key = events[i].data.u64;
        if (key == kInterruptKey) continue;  // the flag says it all
        if (key >= slots_.size()) continue;
        DescriptorSlot& slot = slots_[key];
        std::uint32_t what = events[i].events;
        if ((what & kReadableEvents) && slot.reader) {
            Wait* wait = std::exchange(slot.reader, nullptr);
            --descriptorWaits_;
            wake(*wait);
        }
        if ((what & kWritableEvents) && slot.writer) {
            Wait* wait = std::exchange(slot.writer, nullptr);
            --descriptorWaits_;
            wake(*wait);
        }
    }
    lastPoll_ = Clock::now();
    if (!timers_.empty()) fireTimers(lastPoll_);
}

void Scheduler::runUntil(const bool& done) {
    while (!done) {
        if (interruptNotedFlag) deliverInterrupt();
        if (runQueue_.empty()) {
            if (descriptorWaits_ == 0 && timers_.empty())
                throw std::logic_error("no thread can run");
            poll(nextTimeoutMs());
            continue;
        }
        Clock::time_point now = Clock::now();
        bool anyWaiting = descriptorWaits_ > 0 || !timers_.empty();
        // With the last poll at 10 ms, a turn at 11 ms skips this and one at 12 ms polls without
        // sleeping, so busy threads can't starve waiting ones.
        if (anyWaiting && now - lastPoll_ >= kTurnShare) poll(0);
        Runnable next = runQueue_.front();
        runQueue_.pop_front();
        // Set before resuming, because the awaitables read it to learn which thread is running.
        currentInitial_ = next.initial;
        turnStart_ = now;
        next.handle.resume();
    }
}

bool DescriptorWait::await_suspend(std::coroutine_handle<> suspended) {
    Scheduler& scheduler = Scheduler::instance();
    handle = suspended;
    initial = scheduler.currentIsInitial();
    // False resumes the coroutine at once, and await_resume still checks for the interrupt.
    return scheduler.watchDescriptor(*this);
}

void DescriptorWait::await_resume() const {
    raiseInterruptIfDue(Scheduler::instance().currentIsInitial());
}

void YieldTurn::await_suspend(std::coroutine_handle<> handle) noexcept {
    Scheduler& scheduler = Scheduler::instance();
    scheduler.schedule(handle, scheduler.currentIsInitial());
}

void YieldTurn::await_resume() const {
    raiseInterruptIfDue(Scheduler::instance().currentIsInitial());
}

bool YieldIfDue::await_ready() const noexcept {
    const Scheduler& scheduler = Scheduler::instance();
    bool initial = scheduler.currentIsInitial();
    // A noted but undelivered interrupt also makes the initial thread suspend, since only the loop
    // can deliver it.
    return !scheduler.turnExpired() && !scheduler.interruptPending(initial) &&
           !(initial && scheduler.interruptNoted());
}

void SleepFor::await_suspend(std::coroutine_handle<> suspended) {
    Scheduler& scheduler = Scheduler::instance();
    handle = suspended;
    initial = scheduler.currentIsInitial();
    scheduler.addTimer(Scheduler::Clock::now() + duration, *this);
}

void SleepFor::await_resume() const {
    raiseInterruptIfDue(Scheduler::instance().currentIsInitial());
}

void raiseInterruptIfDue(bool initial) {
    // Taking clears the mark before the throw, so waits made during cleanup don't raise the same
    // interrupt again.
    if (Scheduler::instance().takeInterrupt(initial)) throw Interrupt();
}

}  // namespace console
