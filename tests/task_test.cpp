#include "console/task.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "console/program.hpp"
#include "console/scheduler.hpp"
#include "console_testing.hpp"

namespace console {
namespace {

using testing::Outcome;
using testing::runUntilDone;

// Counts the live copies of itself, so that a test sees what a frame still holds.
struct Counted {
    static inline int live = 0;
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    // A move counts up as well, because the moved-from object still runs its destructor and counts
    // down.
    Counted(Counted&&) noexcept { ++live; }
    ~Counted() { --live; }
};

class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::armWatchdog();
        // The tally is static, so a count left over from a failed case would otherwise carry into
        // the next one.
        Counted::live = 0;
    }
};

Task<int> answer(int* runs) {
    ++*runs;
    co_return 42;
}

Task<void> awaitAnswer(int* runs, int* result) {
    *result = co_await answer(runs);
}

TEST_F(TaskTest, RunsOnlyWhenAwaited) {
    int runs = 0;
    int result = 0;
    {
        // Stays unawaited to the end of the block, so runs ends at 1, from the answer inside
        // outer, rather than 2.
        Task<int> unawaited = answer(&runs);
        Task<void> outer = awaitAnswer(&runs, &result);
        EXPECT_EQ(runs, 0);
        runUntilDone(std::move(outer));
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, 42);
}

Task<std::unique_ptr<std::string>> moveOnly(std::string text) {
    co_await yieldTurn();
    co_return std::make_unique<std::string>(std::move(text));
}

Task<std::string> concatenate() {
    std::unique_ptr<std::string> first = co_await moveOnly("left ");
    // The first pointer has to survive in this frame while the second task is suspended.
    std::unique_ptr<std::string> second = co_await moveOnly("right");
    co_return *first + *second;
}

TEST_F(TaskTest, PassesMoveOnlyResultsAcrossSuspensions) {
    EXPECT_EQ(runUntilDone(concatenate()), "left right");
}

// The innermost of three nested tasks fails, at once or after it has waited.
Task<int> innermost(bool waitFirst, Counted) {
    // Without the wait, the throw happens while the awaiter is still starting this task; with it,
    // the throw happens after a resumption.
    if (waitFirst) co_await yieldTurn();
    throw std::runtime_error("innermost failed");
}

Task<int> middle(bool waitFirst) {
    int value = co_await innermost(waitFirst, Counted());
    co_return value + 1;  // never reached
}

Task<std::string> outermost(bool waitFirst, bool* afterMiddle) {
    std::string result = "not caught";
    try {
        (void)co_await middle(waitFirst);
        *afterMiddle = true;
    } catch (const std::runtime_error& failure) {
        result = std::string("caught: ") + failure.what();
    }
    co_return result;
}

TEST_F(TaskTest, FailurePassesThroughNestedTasks) {
    for (bool waitFirst : {false, true}) {
        SCOPED_TRACE(waitFirst ? "after a wait" : "at once");
        bool afterMiddle = false;
        EXPECT_EQ(runUntilDone(outermost(waitFirst, &afterMiddle)), "caught: innermost failed");
        EXPECT_FALSE(afterMiddle);
        // Zero shows that the exception did not leave the innermost frame, or its parameter copy,
        // behind.
        EXPECT_EQ(Counted::live, 0);
    }
}

TEST_F(TaskTest, FailureOfTheInitialTaskReachesItsRunner) {
    EXPECT_THROW(runUntilDone(middle(true)), std::runtime_error);
}

Task<void> holdCounted(Counted, int* runs) {
    ++*runs;
    co_return;
}

TEST_F(TaskTest, DestroyedWithoutBeingAwaitedFreesWhatItHolds) {
    int runs = 0;
    {
        Task<void> task = holdCounted(Counted(), &runs);
        // The argument and the frame's copy briefly coexist, but only the copy outlives the
        // statement.
        EXPECT_EQ(Counted::live, 1);
        Task<void> movedTo = std::move(task);
        // Moving the task hands over the same frame, so the count neither rises nor falls.
        EXPECT_EQ(Counted::live, 1);
    }
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(runs, 0);
}

Task<void> waitThenHold(Counted, bool* resumed) {
    co_await yieldTurn();
    *resumed = true;
}

Task<void> startCountedThread(bool* resumed) {
    startThread(waitThenHold(Counted(), resumed));
    co_await testing::waitFor(resumed);
    co_await yieldTurn();  // the thread's frame goes as its last step completes
}

TEST_F(TaskTest, StartedThreadFreesItsFrameWhenItEnds) {
    bool resumed = false;
    runUntilDone(startCountedThread(&resumed));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(Counted::live, 0);
}

// Kept out of line so that it has its own frame beneath the caller's; equal addresses from one
// call site then mean equal depth.
[[gnu::noinline]] std::uintptr_t stackDepth() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

Task<int> immediate(int value) {
    co_return value + 1;
}

// A long run of awaits that complete at once: each returns to the same depth of the stack.
Task<bool> manyImmediateAwaits(int count) {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    int value = 0;
    // The first pass sets first and later passes overwrite last, so count must be at least 2 for a
    // real comparison. With count 3, value goes 0, 1, 2, 3.
    for (int i = 0; i < count; ++i) {
        value = co_await immediate(value);
        (i == 0 ? first : last) = stackDepth();
    }
    co_return value == count&& first == last;
}

TEST_F(TaskTest, MillionAwaitsThatCompleteAtOnceDoNotGrowTheStack) {
    EXPECT_TRUE(runUntilDone(manyImmediateAwaits(1000000)));
}

Task<void> yieldOnce() {
    co_await yieldTurn();
}

// Each awaited task waits and is resumed from the scheduler's loop, then hands on to its awaiter.
Task<bool> manySuspendingAwaits(int count) {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    for (int i = 0; i < count; ++i) {
        // Both samples are taken after an await, so the starting depth before any suspension is
        // never compared with a resumed one.
        co_await yieldOnce();
        (i == 0 ? first : last) = stackDepth();
    }
    co_return first == last;
}

TEST_F(TaskTest, AwaitsResumedFromTheSchedulerDoNotGrowTheStack) {
    EXPECT_TRUE(runUntilDone(manySuspendingAwaits(200000)));
}

}  // namespace
}  // namespace console
