/*
 * Runs small coroutines as green threads that contend for one Lock, and reads the order of events
 * from a shared log string. Each test hands its scenario to runUntilDone as the initial thread;
 * the scenario spawns the others and waits for them before it returns, because they point into its
 * frame. A Guard gives the lock back when its scope ends, normally or by an exception.
 */
#include "console/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "console_testing.hpp"

namespace console {
namespace {

using testing::Outcome;
using testing::runUntilDone;
using testing::settle;
using testing::spawn;
using testing::waitFor;

class LockTest : public ::testing::Test {
  protected:
    // Arming again replaces the previous alarm, so each test gets the full 120 seconds; a lost
    // wake-up would otherwise hang it.
    void SetUp() override { testing::armWatchdog(); }
};

// Holds the lock across a turn switch, logging its id on taking it and before giving it back.
Task<void> holdAndLog(Lock* lock, char id, std::string* log) {
    Lock::Guard guard = co_await lock->acquire();
    *log += id;
    // Gives others a chance to break in: with exclusion an id appears twice in a row, as in
    // "1122", and without it the ids would mix.
    co_await yieldTurn();
    *log += id;
}

Task<void> logOnce(char id, std::string* log) {
    *log += id;
    co_return;
}

Task<void> handOverInOrder(std::string* log, bool* waitersSuspended, bool* heldAfter) {
    Lock lock;
    Outcome waiters[3];
    Outcome bystander;
    Outcome late;
    {
        Lock::Guard guard = co_await lock.acquire();
        for (int i = 0; i < 3; ++i) {
            spawn(holdAndLog(&lock, static_cast<char>('1' + i), log), &waiters[i]);
        }
        // The waiters must reach the queue before the release, and the empty log shows that none
        // got past acquire.
        co_await settle();
        *waitersSuspended = log->empty();
        spawn(logOnce('b', log), &bystander);
        co_await settle();
        // Runs before the first waiter: without a hand-over it would take the lock first.
        spawn(holdAndLog(&lock, 'L', log), &late);
    }
    // The late thread queues behind the three waiters, so once it is done they are too. The log is
    // then "b" from the bystander, "112233" from the waiters and "LL".
    co_await waitFor(&late.done);
    *heldAfter = lock.held();
}

TEST_F(LockTest, ReleaseHandsTheLockToTheWaitersInArrivalOrder) {
    std::string log;
    bool waitersSuspended = false;
    bool heldAfter = true;
    runUntilDone(handOverInOrder(&log, &waitersSuspended, &heldAfter));
    EXPECT_TRUE(waitersSuspended);
    EXPECT_EQ(log, "b112233LL");
    EXPECT_FALSE(heldAfter);
}

Task<void> holdThenFail(Lock* lock) {
    Lock::Guard guard = co_await lock->acquire();
    // Lets the other thread queue up first, so that the throw has a waiter to hand the lock to.
    co_await yieldTurn();
    throw std::runtime_error("failed while holding the lock");
}

Task<void> failWhileHolding(std::string* log, std::string* failure, bool* heldAfter) {
    Lock lock;
    Outcome failing;
    Outcome waiter;
    spawn(holdThenFail(&lock), &failing);
    spawn(holdAndLog(&lock, 'w', log), &waiter);
    co_await waitFor(&waiter.done);
    *failure = testing::failureTextOf(failing.failure);
    *heldAfter = lock.held();
}

TEST_F(LockTest, FailureWhileHoldingGivesTheLockBack) {
    std::string log;
    std::string failure;
    bool heldAfter = true;
    runUntilDone(failWhileHolding(&log, &failure, &heldAfter));
    EXPECT_EQ(failure, "failed while holding the lock");
    EXPECT_EQ(log, "ww");
    EXPECT_FALSE(heldAfter);
}

Task<void> holdUntil(Lock* lock, const bool* release) {
    Lock::Guard guard = co_await lock->acquire();
    co_await waitFor(release);
}

Task<void> interruptLockWait(bool* interrupted, std::string* log, bool* heldAfter) {
    Lock lock;
    bool release = false;
    Outcome holder;
    Outcome behind;
    Outcome noter;
    spawn(holdUntil(&lock, &release), &holder);
    co_await settle();
    spawn(holdAndLog(&lock, 'w', log), &behind);
    spawn(testing::interruptInitialThread(), &noter);
    try {
        // The initial thread queues ahead of the 'w' thread. If its entry stayed after the
        // interrupt, the release would hand the lock to a waiter that is gone, and "ww" would
        // never be logged.
        Lock::Guard guard = co_await lock.acquire();
        *log += "initial";
    } catch (const Interrupt&) {
        *interrupted = true;
    }
    release = true;
    co_await waitFor(&behind.done);
    co_await waitFor(&holder.done);
    *heldAfter = lock.held();
}

TEST_F(LockTest, InterruptedWaiterLeavesTheQueue) {
    bool interrupted = false;
    std::string log;
    bool heldAfter = true;
    runUntilDone(interruptLockWait(&interrupted, &log, &heldAfter));
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(log, "ww");
    EXPECT_FALSE(heldAfter);
}

// Kept out of line so that it has a frame of its own, whose address moves with the caller's depth.
[[gnu::noinline]] std::uintptr_t stackDepth() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Compares the depth after the first and the last acquire; count must be at least 2, since with 1
// the last depth stays 0.
Task<bool> manyUncontendedAcquires(int count) {
    Lock lock;
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    for (int i = 0; i < count; ++i) {
        Lock::Guard guard = co_await lock.acquire();
        (i == 0 ? first : last) = stackDepth();
    }
    co_return first == last && !lock.held();
}

TEST_F(LockTest, MillionUncontendedAcquiresDoNotGrowTheStack) {
    EXPECT_TRUE(runUntilDone(manyUncontendedAcquires(1000000)));
}

}  // namespace
}  // namespace console
