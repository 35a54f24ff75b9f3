// Asynchronous locks and signals for tasks on the runtime (runtime.h).
//
// Every wait suspends the task, never the thread, and is cancellable through Asio's
// per-operation cancellation (with_timeout, the awaitable operators, TaskHandle::abort): a
// cancelled wait leaves its queue at once, ends with system_error(operation_aborted), and never
// receives the lock or permits afterwards. A grant that raced with the cancellation is kept: the
// task then resumes holding its guard, and the guard's destructor gives it back.
//
// Queues are first in, first out, and a waiter at the head blocks every later one (no
// barging), so a queued writer keeps new readers out and a large semaphore request is not
// starved by small ones. Guards and permits are move-only, release on destruction, and keep
// the primitive's shared state alive, so they may outlive the primitive object itself.
//
// Destroying a primitive ends its pending waits with operation_aborted.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace orvanta::async {

namespace asio = boost::asio;

namespace detail {
struct SemaphoreState;
struct EventState;
struct TokenState;
}  // namespace detail

class AsyncSemaphore {
 public:
  // A number of permits held; given back when destroyed or released.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

    std::size_t count() const { return count_; }
    void release();

   private:
    friend struct detail::SemaphoreState;
    Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits until `count` permits are free and no earlier waiter is queued.
  asio::awaitable<Permit> acquire(std::size_t count = 1);
  std::optional<Permit> try_acquire(std::size_t count = 1);
  std::size_t available() const;
  // Tasks queued in acquire().
  std::size_t waiters() const;
  void add_permits(std::size_t count);

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return permit_.count() != 0; }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() : semaphore_(1) {}

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  std::size_t waiters() const { return semaphore_.waiters(); }

 private:
  AsyncSemaphore semaphore_;
};

// Many readers or one writer. A reader takes one of many permits and a writer takes them all,
// so a queued writer holds back readers that arrive after it.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    bool owns_lock() const { return permit_.count() != 0; }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    bool owns_lock() const { return permit_.count() != 0; }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncRwLock() : semaphore_(kMaxReaders) {}

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  std::size_t waiters() const { return semaphore_.waiters(); }

 private:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  AsyncSemaphore semaphore_;
};

// A flag set once; waiting on a set event completes at once.
class AsyncEvent {
 public:
  AsyncEvent();
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Wakes every waiter; later calls do nothing.
  void set();
  bool is_set() const;
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::EventState> state_;
};

// A shared stop request: copies refer to the same token. Cancelling a token cancels its
// children (and theirs); cancelling a child leaves the parent alone.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  asio::awaitable<void> cancelled() const;
  // A new token cancelled together with this one (at once if this one already is).
  CancellationToken child() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace orvanta::async
