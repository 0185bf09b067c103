/*
 * Drives the cooperative scheduler with small coroutine threads and checks the order in which they
 * run and what ends their waits. The coroutine handed to runUntilDone is the initial thread; where
 * a test needs more threads, that coroutine starts them and waits on a flag that shows they are
 * through. Results come back through pointers to locals of the test body or of the initial
 * coroutine, so those must outlive the threads that write to them. The cases go from turn order
 * through descriptor waits and timed waits to the interrupt.
 */
#include "console/scheduler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "console/program.hpp"
#include "console_testing.hpp"

namespace console {
namespace {

using std::chrono::milliseconds;
using testing::DescriptorPair;
using testing::Outcome;
using testing::runUntilDone;
using testing::settle;
using testing::spawn;
using testing::waitFor;

class SchedulerTest : public ::testing::Test {
  protected:
    // A scheduler fault often shows as a wait that never ends, so the watchdog is armed before the
    // test body runs.
    void SetUp() override { testing::armWatchdog(); }
};

// The letter is logged before the turn is given away, so the log is the order of turns: two
// threads that alternate leave ABABAB, while threads that ran to their end would leave AAABBB.
Task<void> takeTurns(char id, int turns, std::string* log) {
    for (int i = 0; i < turns; ++i) {
        *log += id;
        co_await yieldTurn();
    }
}

Task<void> runTwoInTurns(std::string* log) {
    Outcome a;
    Outcome b;
    spawn(takeTurns('A', 3, log), &a);
    // Both outcomes live in this coroutine's frame, so it may not return before both threads are
    // done.
    spawn(takeTurns('B', 3, log), &b);
    co_await waitFor(&a.done);
    co_await waitFor(&b.done);
}

TEST_F(SchedulerTest, ThreadsInterleaveAtYieldPoints) {
    std::string log;
    runUntilDone(runTwoInTurns(&log));
    EXPECT_EQ(log, "ABABAB");
}

Task<void> setFlag(bool* flag) {
    *flag = true;
    // There is nothing to wait for here; co_return is what makes the function a coroutine. Its
    // work is done within a single turn.
    co_return;
}

Task<void> startAndGoOn(bool* ranBeforeStarterWent, bool* ran) {
    // The flag is copied between the start and the first wait. Had startThread run the new thread
    // at once, the copy would be true.
    startThread(setFlag(ran));
    *ranBeforeStarterWent = *ran;
    co_await waitFor(ran);
}

TEST_F(SchedulerTest, StartedThreadRunsOnlyAfterTheStarterGivesWay) {
    // Starts with the value that fails the test, so a coroutine that never got as far as the copy
    // cannot pass.
    bool ranBeforeStarterWent = true;
    bool ran = false;
    runUntilDone(startAndGoOn(&ranBeforeStarterWent, &ran));
    EXPECT_FALSE(ranBeforeStarterWent);
    EXPECT_TRUE(ran);
}

// Never waits: only its turn share lets the other thread run and set *stop.
Task<void> spinUntilStopped(const bool* stop, bool* sawStop) {
    // The bound ends the loop even if the thread never gives way; sawStop then stays false and the
    // test fails instead of hanging.
    for (long i = 0; i < 200000000L && !*stop; ++i) {
        co_await yieldIfDue();
    }
    *sawStop = *stop;
}

Task<void> spinAgainstSetter(bool* sawStop) {
    bool stop = false;
    Outcome spinner;
    Outcome setter;
    // The spinner is spawned ahead of the setter, so the flag can change only if the spinner gives
    // way in mid-loop.
    spawn(spinUntilStopped(&stop, sawStop), &spinner);
    spawn(setFlag(&stop), &setter);
    co_await waitFor(&spinner.done);
}

TEST_F(SchedulerTest, RunningThreadGivesWayWhenItsShareIsUsedUp) {
    bool sawStop = false;
    runUntilDone(spinAgainstSetter(&sawStop));
    EXPECT_TRUE(sawStop);
}

// The flag is set behind the wait, so it stays false both while the thread sleeps and when the
// wait throws.
Task<void> awaitDescriptor(int fd, bool writable, bool* woke) {
    if (writable) {
        co_await waitWritable(fd);
    } else {
        co_await waitReadable(fd);
    }
    *woke = true;
}

void writeByte(int fd) {
    // ASSERT_EQ leaves by a plain return, which a coroutine may not contain; hence this ordinary
    // function. On failure only the helper ends, and its caller goes on.
    ASSERT_EQ(::write(fd, "x", 1), 1);
}

Task<void> endAtOnce() {
    co_return;
}

// Two threads wait on two pipes while a third ends.
Task<void> wakeOnlyTheWaiterOfTheWrittenPipe(bool* firstWoke, bool* secondWoke,
                                             bool* firstSleptUntilWritten) {
    DescriptorPair first;
    DescriptorPair second;
    testing::makePipe(first);
    testing::makePipe(second);
    Outcome a;
    Outcome b;
    Outcome ending;
    spawn(awaitDescriptor(first.first, false, firstWoke), &a);
    spawn(awaitDescriptor(second.first, false, secondWoke), &b);
    spawn(endAtOnce(), &ending);
    co_await waitFor(&ending.done);
    co_await settle();
    // The pipe of the thread spawned second is written first. A scheduler that woke waiters in
    // order of arrival, not by descriptor, would wake the wrong one here.
    writeByte(second.second);
    co_await waitFor(&b.done);
    // Gives a wrongly woken first thread the time to set its flag before the flag is read.
    co_await settle();
    *firstSleptUntilWritten = !*firstWoke;
    writeByte(first.second);
    co_await waitFor(&a.done);
}

TEST_F(SchedulerTest, DescriptorWaitWakesExactlyTheThreadWaitingForIt) {
    bool firstWoke = false;
    bool secondWoke = false;
    bool firstSleptUntilWritten = false;
    runUntilDone(
        wakeOnlyTheWaiterOfTheWrittenPipe(&firstWoke, &secondWoke, &firstSleptUntilWritten));
    EXPECT_TRUE(secondWoke);
    EXPECT_TRUE(firstSleptUntilWritten);
    EXPECT_TRUE(firstWoke);
}

// Epoll has no descriptor limit: a wait on a descriptor numbered far above 1023 goes as any other.
Task<void> waitOnAHighDescriptor(int high, int writer, bool* wokeBeforeWrite, bool* woke) {
    Outcome waiter;
    spawn(awaitDescriptor(high, false, woke), &waiter);
    co_await settle();
    *wokeBeforeWrite = *woke;
    writeByte(writer);
    co_await waitFor(&waiter.done);
}

TEST_F(SchedulerTest, DescriptorAbove1023CanBeWaitedOn) {
    DescriptorPair pipe;
    testing::makePipe(pipe);
    // The duplicate gets the lowest free number from 1500 up. The call fails if the process may
    // not have numbers that high, which the next line catches.
    int high = ::fcntl(pipe.first, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    DescriptorPair::closeOne(pipe.first);
    // The pair now holds the high number in place of the one just closed, so it does not keep a
    // stale descriptor.
    pipe.first = high;
    bool wokeBeforeWrite = true;
    bool woke = false;
    runUntilDone(waitOnAHighDescriptor(high, pipe.second, &wokeBeforeWrite, &woke));
    EXPECT_FALSE(wokeBeforeWrite);
    EXPECT_TRUE(woke);
}

Task<void> wakeWriterWhenDrained(bool* wokeWhileFull, bool* woke) {
    DescriptorPair pipe;
    testing::makePipe(pipe);
    char block[4096] = {};
    // Fills the pipe until a write is refused. This needs a write end that does not block; a
    // blocking one would stop the whole process here.
    while (::write(pipe.second, block, sizeof block) > 0) {
    }
    Outcome writer;
    spawn(awaitDescriptor(pipe.second, true, woke), &writer);
    co_await settle();
    *wokeWhileFull = *woke;
    // Empties the pipe completely, so the wake-up does not depend on how much room the system
    // wants before it calls a pipe writable.
    while (::read(pipe.first, block, sizeof block) > 0) {
    }
    co_await waitFor(&writer.done);
}

TEST_F(SchedulerTest, WritableWaitEndsWhenTheReaderMakesRoom) {
    bool wokeWhileFull = true;
    bool woke = false;
    runUntilDone(wakeWriterWhenDrained(&wokeWhileFull, &woke));
    EXPECT_FALSE(wokeWhileFull);
    EXPECT_TRUE(woke);
}

// The word is taken by value because the coroutine uses it after its sleep, when the caller's
// temporary is long gone.
Task<void> sleepThenLog(milliseconds duration, std::string word, std::string* log) {
    co_await sleepFor(duration);
    *log += word;
}

Task<void> sleepInParallel(std::string* log) {
    Outcome longer;
    Outcome shorter;
    // The longer sleep starts first, so waking in order of start would give "long short " and
    // fail.
    spawn(sleepThenLog(milliseconds(40), "long ", log), &longer);
    spawn(sleepThenLog(milliseconds(1), "short ", log), &shorter);
    co_await waitFor(&longer.done);
    co_await waitFor(&shorter.done);
}

TEST_F(SchedulerTest, TimedWaitsEndInTheOrderOfTheirDeadlines) {
    std::string log;
    runUntilDone(sleepInParallel(&log));
    EXPECT_EQ(log, "short long ");
}

// No other thread can run meanwhile, so the scheduler itself has to wait until the deadline
// passes.
TEST_F(SchedulerTest, TimedWaitOfTheOnlyThreadEnds) {
    std::string log;
    runUntilDone(sleepThenLog(milliseconds(5), "slept", &log));
    EXPECT_EQ(log, "slept");
}

// Kept out of line so that it has a frame of its own, whose address moves with the depth of the
// caller's stack.
[[gnu::noinline]] std::uintptr_t stackDepth() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// A regular file is always ready: its waits complete without suspending.
Task<bool> manyWaitsThatCompleteAtOnce(int fd, int count) {
    // The first round sets one address and each later round overwrites the other, so count must be
    // at least 2; with 1, last would stay 0 and the result be false.
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    for (int i = 0; i < count; ++i) {
        co_await waitReadable(fd);
        co_await waitWritable(fd);
        (i == 0 ? first : last) = stackDepth();
    }
    co_return first == last;
}

TEST_F(SchedulerTest, MillionWaitsThatCompleteAtOnceDoNotGrowTheStack) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(runUntilDone(manyWaitsThatCompleteAtOnce(::fileno(file), 1000000)));
    std::fclose(file);
}

// The interrupt: what the SIGINT handler notes reaches the initial thread alone.
Task<void> noteInterruptFromAnotherThread(bool* otherInterrupted) {
    // Noted while a thread other than the initial one runs; the two turns given away below are
    // where a misdirected interrupt would be raised in it.
    Scheduler::noteInterrupt();
    try {
        co_await yieldTurn();
        co_await yieldTurn();
    } catch (const Interrupt&) {
        *otherInterrupted = true;
    }
}

Task<void> waitToBeInterrupted(bool* otherInterrupted, bool* waiterWoke, bool* interruptedOnce) {
    DescriptorPair quiet;
    DescriptorPair other;
    testing::makePipe(quiet);
    testing::makePipe(other);
    Outcome waiter;
    spawn(awaitDescriptor(other.first, false, waiterWoke), &waiter);
    Outcome noter;
    spawn(noteInterruptFromAnotherThread(otherInterrupted), &noter);
    bool interrupted = false;
    try {
        // Nothing is written to this pipe, so the interrupt is what has to end the wait.
        co_await waitReadable(quiet.first);
    } catch (const Interrupt&) {
        interrupted = true;
    }
    // Raised once: the next waits of the initial thread go on as usual.
    co_await settle();
    co_await waitFor(&noter.done);
    *interruptedOnce = interrupted && !*waiterWoke;
    // Written only after the check above, to show that the waiter slept through the interrupt and
    // can still be woken.
    writeByte(other.second);
    co_await waitFor(&waiter.done);
}

TEST_F(SchedulerTest, InterruptEndsTheInitialThreadsWaitOnly) {
    bool otherInterrupted = false;
    bool waiterWoke = false;
    bool interruptedOnce = false;
    runUntilDone(waitToBeInterrupted(&otherInterrupted, &waiterWoke, &interruptedOnce));
    EXPECT_TRUE(interruptedOnce);
    EXPECT_FALSE(otherInterrupted);
    EXPECT_TRUE(waiterWoke);
}

Task<void> interruptWhileRunning(bool* wentPastYield) {
    Scheduler::noteInterrupt();
    co_await yieldIfDue();  // the next possible wait point raises it
    *wentPastYield = true;
}

TEST_F(SchedulerTest, InterruptOfTheRunningInitialThreadIsRaisedAtItsNextYield) {
    bool wentPastYield = false;
    // An exception that leaves the initial thread comes out of runUntilDone, so the test can catch
    // it here.
    EXPECT_THROW(runUntilDone(interruptWhileRunning(&wentPastYield)), Interrupt);
    EXPECT_FALSE(wentPastYield);
}

}  // namespace
}  // namespace console
