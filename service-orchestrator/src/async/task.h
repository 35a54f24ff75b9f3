// Tasks and time on the runtime (runtime.h).
//
// spawn() starts a coroutine as a task on a strand of its own and returns a TaskHandle; dropping
// the handle detaches the task, it never cancels it. abort() asks for cancellation, which ends
// the task's current wait with operation_aborted.
//
// with_timeout(), bounded_unordered() and join_for() run work concurrently inside the calling
// task; whenever they stop waiting for a branch they cancel it and wait until it has ended, so
// no branch outlives the call (run_blocking is the one exception: see there).
//
// A failure of a task nobody joins is logged under "orvanta::async::task".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.h"

namespace orvanta::async {

using Clock = std::chrono::steady_clock;

// True when the error is the end of a cancelled wait (system_error with operation_aborted).
bool is_cancellation(const std::exception_ptr& error);

// Cancellable sleeps.
asio::awaitable<void> sleep_for(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

// ---- with_timeout ----

namespace detail {
// True when `work` ended within `timeout`; rethrows its exception. On timeout the work is
// cancelled and waited for, then false.
asio::awaitable<bool> run_with_deadline(asio::awaitable<void> work, Clock::duration timeout);
}  // namespace detail

// The work's value, or nullopt when `timeout` passed first (the work is then cancelled and has
// ended when this returns). An exception of the work is rethrown at once.
template <typename T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> work, Clock::duration timeout) {
  std::optional<T> out;
  if (!co_await detail::run_with_deadline(detail::store_into(std::move(work), &out), timeout)) {
    co_return std::nullopt;
  }
  co_return std::move(out);
}

// True when the work finished in time, false when it was cancelled at the deadline.
asio::awaitable<bool> with_timeout(asio::awaitable<void> work, Clock::duration timeout);

// ---- TaskHandle, spawn ----

namespace detail {
class TaskCore;
std::shared_ptr<TaskCore> spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body);
bool task_finished(const TaskCore& core);
// Completes once the task has ended (whatever the outcome).
asio::awaitable<void> task_wait(std::shared_ptr<TaskCore> core);
// The task's exception, if any; marks it as seen.
std::exception_ptr task_take_error(TaskCore& core);
void task_abort(const std::shared_ptr<TaskCore>& core);
void task_detach(TaskCore& core);

template <typename T>
asio::awaitable<void> store_shared(asio::awaitable<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

template <typename T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
      value_ = std::move(other.value_);
    }
    return *this;
  }
  ~TaskHandle() { detach(); }

  bool valid() const { return core_ != nullptr; }
  bool is_finished() const { return detail::task_finished(*core_); }

  // Waits for the task; returns its value or rethrows its exception (operation_aborted when it
  // was aborted). The value is moved out: join once.
  asio::awaitable<T> join() {
    auto core = core_;
    auto value = value_;  // the frame keeps both alive if the handle moves meanwhile
    co_await detail::task_wait(core);
    if (auto error = detail::task_take_error(*core)) {
      std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
      co_return std::move(**value);
    }
  }

  // Waits at most `timeout` for the task to end; true when it has. The task keeps running
  // either way and join() still gives its outcome.
  asio::awaitable<bool> join_for(Clock::duration timeout) {
    return with_timeout(detail::task_wait(core_), timeout);
  }

  // Asks the task to stop: its current (or next) wait ends with operation_aborted.
  void abort() const { detail::task_abort(core_); }

  // Lets the task run on without a handle, as dropping the handle does.
  void detach() {
    if (core_) {
      detail::task_detach(*core_);
      core_.reset();
      value_.reset();
    }
  }

 private:
  template <typename U>
  friend TaskHandle<U> spawn(const asio::any_io_executor& executor, asio::awaitable<U> work);

  using Storage = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<Storage> value_;
};

// Starts `work` as a task on a new strand of the executor's execution context.
template <typename T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  TaskHandle<T> handle;
  handle.value_ = std::make_shared<typename TaskHandle<T>::Storage>();
  if constexpr (std::is_void_v<T>) {
    handle.core_ = detail::spawn_task(executor, std::move(work));
  } else {
    handle.core_ = detail::spawn_task(executor, detail::store_shared(std::move(work), handle.value_));
  }
  return handle;
}

template <typename T>
TaskHandle<T> spawn(Runtime& runtime, asio::awaitable<T> work) {
  return spawn(runtime.executor(), std::move(work));
}

// ---- run_blocking ----

namespace detail {
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Runs the job on the blocking pool of the current task's runtime; ends when the job has run,
// or at once with operation_aborted when cancelled (the job then runs on alone).
asio::awaitable<void> run_job_on_pool(std::shared_ptr<BlockingJob> job);

template <typename F, typename R>
class BlockingCall final : public BlockingJob {
 public:
  explicit BlockingCall(F f) : f_(std::move(f)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
      } else {
        value_.emplace(f_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  R take() {
    if (error_) {
      std::rethrow_exception(error_);
    }
    if constexpr (!std::is_void_v<R>) {
      return std::move(*value_);
    }
  }

 private:
  F f_;
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value_;
  std::exception_ptr error_;
};
}  // namespace detail

// Runs `f` on the runtime's blocking pool and resumes with its value (or rethrows its
// exception). Cancelled, it ends at once with operation_aborted and leaves `f` running: `f`
// and its result live in shared state until it returns, then the result is dropped.
template <typename F>
asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> run_blocking(F f) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto call = std::make_shared<detail::BlockingCall<F, R>>(std::move(f));
  co_await detail::run_job_on_pool(call);
  co_return call->take();
}

// ---- bounded_unordered ----

namespace detail {
template <typename A>
struct awaitable_value;
template <typename T, typename E>
struct awaitable_value<asio::awaitable<T, E>> {
  using type = T;
};

// Runs `workers` copies of make_worker() concurrently in the current task and waits for all.
// The first failure cancels the others and is rethrown once they have ended.
asio::awaitable<void> run_workers(std::size_t workers, std::function<asio::awaitable<void>()> make_worker);

template <typename Item, typename Fn, typename R>
struct BoundedRun {
  static constexpr bool kVoid = std::is_void_v<R>;

  BoundedRun(std::vector<Item> items_in, Fn fn_in) : items(std::move(items_in)), fn(std::move(fn_in)) {}
  std::vector<Item> items;
  Fn fn;
  std::mutex mutex;  // the workers share the caller's executor, which need not be a strand
  std::size_t next = 0;
  std::conditional_t<std::is_void_v<R>, std::monostate, std::vector<R>> results;

  std::optional<Item> take() {
    std::lock_guard lock(mutex);
    if (next == items.size()) {
      return std::nullopt;
    }
    return std::move(items[next++]);
  }
};

template <typename Run>
asio::awaitable<void> bounded_worker(Run* run) {
  while (auto item = run->take()) {
    if constexpr (Run::kVoid) {
      co_await std::invoke(run->fn, std::move(*item));
    } else {
      auto value = co_await std::invoke(run->fn, std::move(*item));
      std::lock_guard lock(run->mutex);
      run->results.push_back(std::move(value));
    }
  }
}
}  // namespace detail

// Awaits fn(item) for every item with at most `limit` calls in flight (a limit of 0 counts as
// 1). Returns the values in completion order (nothing for void). The first exception cancels
// the calls in flight, starts no new ones, and is rethrown once they have ended.
template <typename Item, typename Fn,
          typename R = typename detail::awaitable_value<std::invoke_result_t<Fn&, Item>>::type>
asio::awaitable<std::conditional_t<std::is_void_v<R>, void, std::vector<R>>> bounded_unordered(
    std::vector<Item> items, std::size_t limit, Fn fn) {
  detail::BoundedRun<Item, Fn, R> run(std::move(items), std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    run.results.reserve(run.items.size());
  }
  std::size_t workers = std::min(std::max<std::size_t>(limit, 1), run.items.size());
  if (workers > 0) {
    std::function<asio::awaitable<void>()> make_worker = [&run] { return detail::bounded_worker(&run); };
    co_await detail::run_workers(workers, std::move(make_worker));
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(run.results);
  }
}

// ---- Interval ----

// The instant of the tick after the one scheduled at `scheduled`, seen at `now`: one period
// later, or, when that has already passed, the first instant `scheduled` + k periods that is
// not in the past. Missed ticks are skipped, never delivered in a burst.
Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period, Clock::time_point now);

// Ticks every `period`, the first tick at `first` (at once by default).
class Interval {
 public:
  explicit Interval(Clock::duration period);
  Interval(Clock::duration period, Clock::time_point first);

  // Waits for the next tick and returns the instant it was scheduled for. A tick already due
  // completes at once. Cancelled, the tick stays pending.
  asio::awaitable<Clock::time_point> tick();
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace orvanta::async
