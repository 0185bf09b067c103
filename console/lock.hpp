// The lock a stream side is held with. A thread that finds it held is suspended, and the others
// run; release hands the lock straight to the longest waiter.
#pragma once

#include <coroutine>
#include <utility>

#include "console/scheduler.hpp"
#include "console/task.hpp"

namespace console {

class Lock {
    struct Waiter : Scheduler::Wait {
        Lock* lock = nullptr;
        Waiter* next = nullptr;
        Waiter* prev = nullptr;
        bool granted = false;
    };

  public:
    class [[nodiscard]] Guard {
      public:
        explicit Guard(Lock* lock) noexcept : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                if (lock_) lock_->release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        explicit operator bool() const noexcept { return lock_ != nullptr; }
        ~Guard() {
            if (lock_) lock_->release();
        }

      private:
        Lock* lock_;
    };

    struct Acquire : Waiter {
        bool await_ready() noexcept {
            if (lock->held_) return false;
            lock->held_ = true;
            granted = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> suspended) noexcept {
            Scheduler& scheduler = Scheduler::instance();
            handle = suspended;
            initial = scheduler.currentIsInitial();
            cancel = &Lock::cancelWait;
            lock->enqueue(this);
            scheduler.noteInitialWait(*this);
        }
        Guard await_resume() {
            bool initial = Scheduler::instance().currentIsInitial();
            if (!granted) {
                // Only the interrupt ends a lock wait without the lock.
                raiseInterruptIfDue(initial);
                throw Interrupt();
            }
            Guard guard(lock);
            raiseInterruptIfDue(initial);
            return guard;
        }
    };

    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    Acquire acquire() noexcept {
        Acquire acquire;
        acquire.lock = this;
        return acquire;
    }
    bool held() const noexcept { return held_; }

    // Takes the lock when it is free, without a wait; an empty guard otherwise.
    Guard tryAcquire() noexcept {
        if (held_) return Guard(nullptr);
        held_ = true;
        return Guard(this);
    }

  private:
    void enqueue(Waiter* waiter) noexcept {
        waiter->prev = tail_;
        if (tail_)
            tail_->next = waiter;
        else
            head_ = waiter;
        tail_ = waiter;
    }
    void unlink(Waiter* waiter) noexcept {
        (waiter->prev ? waiter->prev->next : head_) = waiter->next;
        (waiter->next ? waiter->next->prev : tail_) = waiter->prev;
        waiter->next = waiter->prev = nullptr;
    }
    void release() noexcept {
        if (Waiter* first = head_) {
            unlink(first);
            first->granted = true;
            Scheduler::instance().wake(*first);  // held_ stays true: ownership passes on
            return;
        }
        held_ = false;
    }
    static void cancelWait(Scheduler::Wait& wait) noexcept {
        auto& waiter = static_cast<Waiter&>(wait);
        waiter.lock->unlink(&waiter);
    }

    bool held_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// The waiting half of taking a lock, in a frame of its own: a coroutine that takes its locks with
// tryAcquire first and this only when they are held keeps no lock waiter in its own frame.
Task<Lock::Guard> acquireWaiting(Lock& lock);

}  // namespace console
