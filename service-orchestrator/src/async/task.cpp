/*
 * Runs coroutines as tasks on strands of their own, and provides deadlines, blocking jobs, worker
 * groups and periodic ticks. spawn_task() ties a body to a TaskCore, whose finish() stores the
 * outcome and then sets the `done` event that joiners wait on; an abort reaches the body through
 * the core's cancellation signal. Deadlines and worker groups hand their branches to an Asio
 * parallel group, which cancels the rest when its condition is met and waits for them to end. A
 * blocking job shares a PoolCall with its waiting coroutine, and the first of completion and
 * cancellation resumes it.
 */
#include "async/task.h"

#include <array>
#include <stdexcept>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sync.h"
#include "utils/logging.h"

namespace orvanta::async {

using boost::system::error_code;

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) {
    return false;
  }
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- with_timeout ----

namespace {

// GCC 12 destroys some temporaries of a co_await expression twice when they are handed on to
// an initiating function (async_initiate, parallel groups). Asio operations are therefore built
// in plain functions like this one, and coroutines only co_await the awaitable they return.
asio::awaitable<std::tuple<std::array<std::size_t, 2>, std::exception_ptr, error_code>> race_with_timer(
    const asio::any_io_executor& executor, asio::awaitable<void> work, asio::steady_timer& timer) {
  // wait_for_one: whichever ends first cancels the other, and the group completes only when
  // both have ended. (The || operator would instead let a failed branch wait out the timer.)
  return asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                 timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

namespace detail {

asio::awaitable<bool> run_with_deadline(asio::awaitable<void> work, Clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, work_error, timer_error] = co_await race_with_timer(executor, std::move(work), timer);
  // order[0] is the index of the branch that ended first, 0 for the work and 1 for the timer. Work
  // done after 30 ms of 100 gives 0; at the deadline it is 1 with no timer_error, and the call
  // returns false.
  if (order[0] == 0 || timer_error) {
    // The work ended first, or this wait itself was cancelled (which cancelled both).
    if (work_error) {
      std::rethrow_exception(work_error);
    }
    co_return true;
  }
  // An exception the work threw while being cancelled is dropped here: the timeout is the outcome.
  co_return false;
}

}  // namespace detail

asio::awaitable<bool> with_timeout(asio::awaitable<void> work, Clock::duration timeout) {
  return detail::run_with_deadline(std::move(work), timeout);
}

// ---- TaskHandle, spawn ----

namespace detail {

namespace {
spdlog::logger& task_log() { return logging::logger("orvanta::async::task"); }

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool worth_reporting(const std::exception_ptr& error) { return error && !is_cancellation(error); }
}  // namespace

// Shared by the handle and the completion handler. The mutex guards `finished`, `detached`, `seen`
// and `error`.
class TaskCore {
 public:
  void finish(std::exception_ptr e) {
    bool report = false;
    {
      std::lock_guard lock(mutex);
      finished = true;
      error = e;
      // A failure is logged once, by whichever comes second: here if the handle was already
      // dropped, otherwise in task_detach() unless a joiner took the error first.
      report = detached && worth_reporting(error);
      seen = seen || report;
    }
    // Comes after the outcome is stored, so a woken joiner finds it, and outside the mutex.
    done.set();
    if (report) {
      task_log().error("detached task failed error={}", error_text(e));
    }
  }

  asio::any_io_executor strand;
  // The task's cancellation slot is bound to this signal; it is emitted only on the strand.
  asio::cancellation_signal signal;
  AsyncEvent done;
  mutable std::mutex mutex;
  bool finished = false;
  bool detached = false;
  bool seen = false;
  std::exception_ptr error;
};

std::shared_ptr<TaskCore> spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  auto core = std::make_shared<TaskCore>();
  core->strand = new_task_executor(executor);
  // The completion handler owns a reference to the core, so the signal and its slot outlive the
  // body even when the handle is dropped early.
  asio::co_spawn(core->strand, std::move(body),
                 asio::bind_cancellation_slot(
                     core->signal.slot(),
                     asio::bind_executor(core->strand, [core](std::exception_ptr e) { core->finish(e); })));
  return core;
}

bool task_finished(const TaskCore& core) {
  std::lock_guard lock(core.mutex);
  return core.finished;
}

asio::awaitable<void> task_wait(std::shared_ptr<TaskCore> core) { co_await core->done.wait(); }

std::exception_ptr task_take_error(TaskCore& core) {
  std::lock_guard lock(core.mutex);
  core.seen = true;
  return core.error;
}

void task_abort(const std::shared_ptr<TaskCore>& core) {
  // Cancellation slots are not thread-safe: emit on the task's own strand.
  asio::dispatch(core->strand, [core] {
    {
      std::lock_guard lock(core->mutex);
      if (core->finished) {
        return;
      }
    }
    // Emitted with the mutex released, as this runs the current wait's cancel handler inline.
    core->signal.emit(asio::cancellation_type::terminal);
  });
}

void task_detach(TaskCore& core) {
  std::exception_ptr unseen;
  {
    std::lock_guard lock(core.mutex);
    core.detached = true;
    if (core.finished && !core.seen && worth_reporting(core.error)) {
      unseen = core.error;
      core.seen = true;
    }
  }
  if (unseen) {
    task_log().error("detached task failed error={}", error_text(unseen));
  }
}

// ---- run_blocking ----

namespace {

// The waiting side of one blocking call; whichever of the job's end and a cancellation comes
// first completes it.
struct PoolCall {
  void complete(error_code ec) {
    asio::any_completion_handler<void(error_code)> to_call;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex);
      // A cancelled call is completed a second time when its job ends; that one stops here.
      if (done) {
        return;
      }
      done = true;
      to_call.swap(handler);  // never move-assign one (see sync.cpp)
      executor = std::move(this->executor);
    }
    // Posted because the caller is the pool's job or a cancel handler, and the coroutine must
    // resume on its own executor.
    asio::post(executor, asio::append(std::move(to_call), ec));
  }

  std::mutex mutex;
  bool done = false;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
};

class PoolCanceller {
 public:
  explicit PoolCanceller(std::weak_ptr<PoolCall> call) : call_(std::move(call)) {}

  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    if (auto call = call_.lock()) {
      call->complete(asio::error::operation_aborted);
    }
  }

 private:
  std::weak_ptr<PoolCall> call_;
};

asio::awaitable<void> start_on_pool(BlockingPool& pool, std::shared_ptr<BlockingJob> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&pool, job = std::move(job)](auto handler) {
        auto call = std::make_shared<PoolCall>();
        call->executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        decltype(call->handler)(std::move(handler)).swap(call->handler);
        // The handler must be in place first, since a cancellation completes the call through it.
        if (slot.is_connected()) {
          slot.template emplace<PoolCanceller>(call);
        }
        // The posted function shares both objects, so a cancelled coroutine can leave while the
        // job still uses them. run() is noexcept, so complete() follows whenever it returns.
        pool.post([call, job] {
          job->run();
          call->complete({});
        });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_job_on_pool(std::shared_ptr<BlockingJob> job) {
  auto& pool = blocking_pool_of(co_await asio::this_coro::executor);
  co_await start_on_pool(pool, std::move(job));  // see race_with_timer
}

// ---- bounded_unordered ----

namespace {

using WorkerOp = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(), std::declval<asio::awaitable<void>>(),
                                         asio::deferred));

// wait_for_one_error cancels the rest at the first exception; with no failure it waits for all.
asio::awaitable<std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>>> wait_for_workers(
    std::vector<WorkerOp> ops) {  // see race_with_timer
  return asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_workers(std::size_t workers, std::function<asio::awaitable<void>()> make_worker) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<WorkerOp> ops;
  ops.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Deferred: a worker starts when the group is launched, not here.
    ops.push_back(asio::co_spawn(executor, make_worker(), asio::deferred));
  }
  // `order` holds worker indexes by time of completion, while `errors` is indexed by worker. If
  // worker 0 succeeds, 2 fails and 1 is then cancelled, order is {0, 2, 1} and errors[2] is
  // rethrown.
  auto [order, errors] = co_await wait_for_workers(std::move(ops));
  // The first failure in completion order is the cause; later ones are its cancellations.
  for (auto index : order) {
    if (errors[index]) {
      std::rethrow_exception(errors[index]);
    }
  }
}

}  // namespace detail

// ---- Interval ----

Clock::time_point next_tick_after(Clock::time_point scheduled, Clock::duration period, Clock::time_point now) {
  auto next = scheduled + period;
  if (next >= now) {
    return next;
  }
  // With scheduled 100, period 10 and now 135, this is (35 + 9) / 10 = 4 and the result is 140. At
  // now 130 it is 39 / 10 = 3, so a tick due exactly now is kept.
  auto periods = (now - scheduled + period - Clock::duration(1)) / period;  // rounded up
  return scheduled + periods * period;
}

Interval::Interval(Clock::duration period) : Interval(period, Clock::now()) {}

Interval::Interval(Clock::duration period, Clock::time_point first) : period_(period), next_(first) {
  // next_tick_after() divides by the period and relies on each step moving forward in time.
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("Interval period must be positive");
  }
}

asio::awaitable<Clock::time_point> Interval::tick() {
  if (Clock::now() < next_) {
    co_await sleep_until(next_);
  }
  // next_ moves on only after the sleep, so a cancelled sleep leaves it as it was. With period 10,
  // a tick due at 100 and taken at 125 returns 100 and sets next_ to 130, skipping 110 and 120.
  auto scheduled = next_;
  next_ = next_tick_after(scheduled, period_, Clock::now());
  co_return scheduled;
}

}  // namespace orvanta::async
