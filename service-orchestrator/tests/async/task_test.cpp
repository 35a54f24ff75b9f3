/*
 * Checks the task layer from timeouts, blocking calls and task handles to bounded fan-out and
 * interval ticks, then the runtime and the blocking pool on their own. Most tests run one
 * coroutine through the fixture's run() and observe side effects through atomics, promises or
 * events that live on the test's stack. Cancellation is checked from two sides: the caller gets
 * control back in time, and a guard object in the cancelled frame proves that the work has really
 * ended. Time limits are loose upper bounds, far from the 60 s sleeps they rule out, so a slow
 * machine does not fail them.
 */
#include "async/task.h"

#include <atomic>
#include <future>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/sync.h"
#include "support/local.h"
#include "utils/logging.h"

namespace orvanta::async {
namespace {

using namespace std::chrono_literals;
using Awaitable = asio::awaitable<void>;

// Polls from the test thread until `ready` holds; false after 10 s.
template <typename F>
bool eventually(F ready) {
  // Blocks the calling thread between polls and needs no runtime, so the pool tests can use it
  // too. The condition is tested before the deadline, so success during the last sleep counts.
  auto deadline = Clock::now() + 10s;
  while (!ready()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The value is a parameter, so it lives in the coroutine frame across the sleep and no caller
// object has to stay alive.
template <typename T>
asio::awaitable<T> value_after(Clock::duration delay, T value) {
  co_await sleep_for(delay);
  co_return value;
}

// Sets the flag when the coroutine frame holding it is destroyed, however the coroutine ended.
struct SetOnExit {
  // Only a reference is held, so the flag must outlive the coroutine frame.
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

// Without a default constructor, this type compiles as a result only where the code does not
// create an empty value first and fill it in later.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

class TaskTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  asio::any_io_executor executor() { return runtime_.executor(); }

  // Four blocking threads let several blocking calls run side by side, which the parallel test
  // below depends on.
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}};
};

// ---- with_timeout ----

TEST_F(TaskTest, WithTimeoutGivesTheValueWhenInTime) {
  EXPECT_EQ(run(with_timeout(value_after(5ms, 42), 10s)), std::optional<int>(42));
  auto no_default = run(with_timeout(value_after(0ms, NoDefault(7)), 10s));
  ASSERT_TRUE(no_default);
  EXPECT_EQ(no_default->value, 7);
  // Work without a value yields a bool in place of an optional: true when it finished in time.
  EXPECT_TRUE(run(with_timeout(sleep_for(1ms), 10s)));
}

TEST_F(TaskTest, WithTimeoutCancelsTheWorkAndWaitsForItToEnd) {
  std::atomic<bool> ended{false};
  auto started = Clock::now();
  auto result = run(with_timeout(
      [](std::atomic<bool>& flag) -> asio::awaitable<int> {
        // A local of the inner frame, so the flag is set only when that frame unwinds. A timeout
        // that merely abandoned the work would leave it false.
        SetOnExit exit{flag};
        co_await sleep_for(60s);
        co_return 1;
      }(ended),
      30ms));
  EXPECT_FALSE(result);
  EXPECT_TRUE(ended.load());  // already over when with_timeout returned
  // The lower bound shows that the deadline did not fire early, the upper one that the 60 s sleep
  // was cut short.
  EXPECT_GE(Clock::now() - started, 30ms);
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST_F(TaskTest, WithTimeoutRethrowsAFailureAtOnce) {
  auto started = Clock::now();
  EXPECT_THROW(run(with_timeout(
                   []() -> asio::awaitable<int> {
                     throw std::runtime_error("broken");
                     // Not reached, but the keyword is what makes this lambda a coroutine. Without
                     // it the exception would leave the call itself, before with_timeout had any
                     // work to watch.
                     co_return 0;
                   }(),
                   60s)),
               std::runtime_error);
  EXPECT_LT(Clock::now() - started, 10s);  // not after the deadline
}

TEST_F(TaskTest, CancellingTheCallerCancelsTheTimedWork) {
  std::atomic<bool> ended{false};
  auto task = spawn(executor(), [](std::atomic<bool>& flag) -> Awaitable {
    co_await with_timeout(
        [](std::atomic<bool>& f) -> Awaitable {
          SetOnExit exit{f};
          co_await sleep_for(60s);
        }(flag),
        60s);
  }(ended));
  // Gives the inner coroutine time to start. If the abort came first, no SetOnExit would have been
  // built and the flag would stay false.
  run(sleep_for(10ms));
  task.abort();
  // join_for reports that the task is over, even when it was cancelled, and leaves the outcome in
  // the handle. The join() below is what rethrows it.
  EXPECT_TRUE(run(task.join_for(10s)));
  EXPECT_TRUE(ended.load());
  EXPECT_THROW(run(task.join()), boost::system::system_error);
}

// ---- run_blocking ----

TEST_F(TaskTest, RunBlockingRunsOnThePoolAndPassesValuesAndErrors) {
  run([]() -> Awaitable {
    // Read before the suspension, because afterwards the coroutine may resume on a different
    // worker.
    auto here = std::this_thread::get_id();
    EXPECT_NE(co_await run_blocking([] { return std::this_thread::get_id(); }), here);
  }());
  EXPECT_EQ(run(run_blocking([] { return 6 * 7; })), 42);
  EXPECT_EQ(run(run_blocking([] { return NoDefault(3); })).value, 3);
  // The exception is thrown on a pool thread and has to travel back to the awaiting coroutine.
  EXPECT_THROW(run(run_blocking([]() -> int { throw std::invalid_argument("bad"); })), std::invalid_argument);
  std::atomic<int> calls{0};
  run(run_blocking([&calls] { ++calls; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(TaskTest, TimeoutFiresWhileABlockingCallSleeps) {
  std::promise<void> returned;
  auto returned_future = returned.get_future();
  auto payload = std::make_shared<int>(7);
  // A weak pointer watches the payload without keeping it alive, so it expires when the abandoned
  // call's result is destroyed.
  std::weak_ptr<int> payload_alive = payload;

  auto started = Clock::now();
  // The payload is moved into the callable and then out as its result, leaving the call and its
  // result as the only owners.
  auto result = run(with_timeout(run_blocking([&returned, payload = std::move(payload)]() mutable {
                                   std::this_thread::sleep_for(1500ms);
                                   returned.set_value();
                                   return std::move(payload);
                                 }),
                                 50ms));
  auto elapsed = Clock::now() - started;

  EXPECT_FALSE(result);
  // The limit lies between the 50 ms timeout and the 1500 ms call, so it tells returning early
  // apart from waiting for the call.
  EXPECT_LT(elapsed, 1000ms);  // did not wait for the sleeping call
  EXPECT_EQ(returned_future.wait_for(0s), std::future_status::timeout);  // it runs on detached
  // Also keeps the local promise alive until the pool thread has used it, since a blocking call
  // cannot be cancelled once it runs.
  EXPECT_EQ(returned_future.wait_for(10s), std::future_status::ready);
  // Its result is dropped once the call is over.
  EXPECT_TRUE(eventually([&] { return payload_alive.expired(); }));
}

// ---- TaskHandle ----

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
  AsyncEvent gate;
  AsyncEvent done;
  {
    // The handle dies at the end of this block while the task still waits on the gate. If dropping
    // it cancelled the task, `done` would not be set.
    auto handle = spawn(executor(), [](AsyncEvent& g, AsyncEvent& d) -> Awaitable {
      co_await g.wait();
      d.set();
    }(gate, done));
  }
  gate.set();
  EXPECT_TRUE(run(with_timeout(done.wait(), 10s)));
}

TEST_F(TaskTest, JoinForTimesOutWhileTheTaskRunsOn) {
  AsyncEvent gate;
  auto task = spawn(executor(), [](AsyncEvent& g) -> asio::awaitable<NoDefault> {
    co_await g.wait();
    co_return NoDefault(5);
  }(gate));
  auto started = Clock::now();
  // A timed-out join neither cancels the task nor uses up the handle, so the same handle can be
  // joined again below and still deliver the value.
  EXPECT_FALSE(run(task.join_for(30ms)));
  EXPECT_GE(Clock::now() - started, 30ms);
  EXPECT_FALSE(task.is_finished());

  gate.set();
  EXPECT_TRUE(run(task.join_for(10s)));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(run(task.join()).value, 5);
}

TEST_F(TaskTest, AbortEndsTheTaskWithCancellation) {
  auto task = spawn(executor(), sleep_for(60s));
  // May arrive before the sleep has begun or during it; either way the task has to end as
  // cancelled.
  task.abort();
  std::exception_ptr error;
  run([](TaskHandle<void>& t, std::exception_ptr& out) -> Awaitable {
    try {
      co_await t.join();
    } catch (...) {
      out = std::current_exception();
    }
  }(task, error));
  EXPECT_TRUE(is_cancellation(error));
  EXPECT_TRUE(task.is_finished());
  task.abort();  // after the end: nothing happens
}

TEST_F(TaskTest, TasksRunInParallel) {
  // Two tasks that each wait for the other can only finish if they run concurrently, and the
  // blocking waits below prove they run on different threads.
  std::promise<void> a_ready;
  std::promise<void> b_ready;
  // If the two calls ran one after the other, the first would wait its full 10 s and return false.
  // The captured promises stay valid because both tasks are joined before the test ends.
  auto a = spawn(executor(), run_blocking([&] {
                   a_ready.set_value();
                   return b_ready.get_future().wait_for(10s) == std::future_status::ready;
                 }));
  auto b = spawn(executor(), run_blocking([&] {
                   b_ready.set_value();
                   return a_ready.get_future().wait_for(10s) == std::future_status::ready;
                 }));
  EXPECT_TRUE(run(a.join()));
  EXPECT_TRUE(run(b.join()));
}

TEST_F(TaskTest, FailureOfAnUnjoinedTaskIsLogged) {
  logging::Capture capture;
  // The short sleep delays the failure, so in the first case the handle is normally dropped before
  // the exception is thrown.
  auto failing = []() -> Awaitable {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  const char* target = "orvanta::async::task";
  const char* message = "detached task failed error=boom";

  // Handle dropped before the failure.
  spawn(executor(), failing()).detach();
  // The failure happens on a worker some time after detach(), so the record has to be polled for.
  EXPECT_TRUE(eventually([&] { return capture.contains(target, spdlog::level::err, message); }));
  capture.clear();

  // Handle dropped after the failure, unjoined.
  {
    auto task = spawn(executor(), failing());
    // join_for sees the end of the task but does not take its error. The error therefore still
    // counts as unhandled when the handle is destroyed, and is logged by then, so no polling
    // follows.
    EXPECT_TRUE(run(task.join_for(10s)));
  }
  EXPECT_TRUE(capture.contains(target, spdlog::level::err, message));
  capture.clear();

  // A joined failure and an aborted task are the owner's business.
  {
    auto task = spawn(executor(), failing());
    // join() hands the error to the caller, and that keeps the handle's destructor from logging it
    // again.
    EXPECT_THROW(run(task.join()), std::runtime_error);
    auto aborted = spawn(executor(), sleep_for(60s));
    aborted.abort();
    EXPECT_TRUE(run(aborted.join_for(10s)));
  }
  EXPECT_TRUE(capture.records().empty());
}

// ---- bounded_unordered ----

TEST_F(TaskTest, BoundedUnorderedNeverExceedsItsLimit) {
  // A limit of 0 is treated as 1, as the expected peak below shows; taken literally, no call could
  // start.
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    std::vector<int> items;
    for (int i = 0; i < 12; ++i) {
      items.push_back(i);
    }
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> peak{0};
    auto results = run(bounded_unordered(items, limit, [&](int item) -> asio::awaitable<int> {
      auto now = ++in_flight;
      auto seen = peak.load();
      // Raises the peak to `now` unless another thread has already stored a higher one. A failed
      // exchange reloads `seen`: with now = 3 and seen = 2, a rival storing 4 ends the loop.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Sleeps of 10, 15 or 20 ms (item 4 gives 10 + 1 * 5 = 15) make calls end at different
      // moments, so freed slots are refilled while others are still busy.
      co_await sleep_for(std::chrono::milliseconds(10 + item % 3 * 5));
      --in_flight;
      co_return item * 2;
    }));
    auto expected_peak = std::max<std::size_t>(limit, 1);
    // Equality also catches a limit that is never reached. With 12 items even the limit of 8 can
    // be filled.
    EXPECT_EQ(peak.load(), expected_peak);
    std::sort(results.begin(), results.end());
    std::vector<int> doubled;
    for (int i : items) {
      doubled.push_back(i * 2);
    }
    EXPECT_EQ(results, doubled);
  }
}

TEST_F(TaskTest, BoundedUnorderedGivesResultsInCompletionOrder) {
  // The limit equals the item count, so the three sleeps overlap and finish in the reverse of
  // their input order.
  auto results = run(bounded_unordered(std::vector<int>{400, 200, 0}, 3, [](int delay) -> asio::awaitable<int> {
    co_await sleep_for(std::chrono::milliseconds(delay));
    co_return delay;
  }));
  EXPECT_EQ(results, (std::vector<int>{0, 200, 400}));
  EXPECT_TRUE(run(bounded_unordered(std::vector<int>{}, 4, [](int v) { return value_after(0ms, v); })).empty());
}

TEST_F(TaskTest, BoundedUnorderedStopsAtTheFirstFailure) {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  auto began = Clock::now();
  // With a limit of 2 only items 0 and 1 start. Item 1 throws after 5 ms while item 0 is in its 60
  // s sleep, and items 2 to 5 are still waiting for a slot.
  EXPECT_THROW(run(bounded_unordered(items, 2,
                                     [&](int item) -> Awaitable {
                                       ++started;
                                       // Counts an ending by exception as well as one by
                                       // cancellation, since both unwind the frame.
                                       struct Count {
                                         std::atomic<int>& n;
                                         ~Count() { ++n; }
                                       } count{ended};
                                       if (item == 1) {
                                         co_await sleep_for(5ms);
                                         throw std::runtime_error("item 1 failed");
                                       }
                                       co_await sleep_for(60s);
                                     })),
               std::runtime_error);
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_EQ(started.load(), 2);  // nothing new started after the failure
  EXPECT_EQ(ended.load(), 2);    // and the call in flight was cancelled and has ended
}

// ---- Interval ----

TEST(NextTickAfterTest, SkipsMissedTicksToTheNextMultiple) {
  // Fixed time points stand in for the clock, so the arithmetic is checked exactly and without
  // sleeping.
  const Clock::time_point t0{};
  const auto period = 100ms;
  // The result is the first multiple of the period, at least one period after t0, that is not
  // before `now`. At 350 ms the ticks at 200 and 300 are skipped and 400 is next; at exactly 400
  // ms, 400 itself still counts.
  struct Case {
    Clock::duration now;
    Clock::duration next;
  } cases[] = {
      {0ms, 100ms},    {99ms, 100ms},  {100ms, 100ms},  // on time: one period later
      {101ms, 200ms},  {350ms, 400ms},                  // late: the next multiple ahead
      {400ms, 400ms},  {401ms, 500ms}, {10'050ms, 10'100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count());
    EXPECT_EQ(next_tick_after(t0, period, t0 + c.now), t0 + c.next);
  }
}

TEST_F(TaskTest, IntervalSkipsTicksMissedDuringALongTick) {
  auto ticks = run([]() -> asio::awaitable<std::vector<Clock::time_point>> {
    const auto start = Clock::now();
    // The start time is passed in so that the grid is known exactly: ticks fall on start + n * 100
    // ms.
    Interval interval(100ms, start);
    std::vector<Clock::time_point> out;
    out.push_back(co_await interval.tick());  // at once
    co_await sleep_for(350ms);                // a long tick: three ticks are missed
    // Taken at least 350 ms after the start, so the tick at 100 ms is overdue. tick() returns the
    // scheduled time, not the time of waking.
    auto before_late_tick = Clock::now();
    out.push_back(co_await interval.tick());  // the overdue one, once
    out.push_back(co_await interval.tick());  // then back on the grid, in the future
    EXPECT_GE(Clock::now(), out.back());
    EXPECT_GT(out.back(), before_late_tick);
    // Carries the start time out of the coroutine as the fourth element, read back as ticks[3].
    out.push_back(start);
    co_return out;
  }());
  auto start = ticks[3];
  EXPECT_EQ(ticks[0], start);
  EXPECT_EQ(ticks[1], start + 100ms);
  // A lower bound only: on a slow machine more ticks may be missed. The remainder check below
  // still holds, because skipping stays on the grid.
  EXPECT_GE(ticks[2], start + 400ms);
  EXPECT_EQ((ticks[2] - start) % 100ms, Clock::duration::zero());
}

TEST(IntervalTest, RejectsANonPositivePeriod) { EXPECT_THROW(Interval(0ms), std::invalid_argument); }

// ---- Runtime ----

TEST_F(TaskTest, BlockOnPassesValuesAndErrors) {
  EXPECT_EQ(run(value_after(1ms, 3)), 3);
  EXPECT_THROW(run([]() -> Awaitable {
                 co_await sleep_for(1ms);
                 throw std::out_of_range("x");
               }()),
               std::out_of_range);
  // From a runtime thread it would block a worker.
  EXPECT_THROW(run([](Runtime& rt) -> Awaitable {
                 // The refusal is thrown inside the coroutine and passes through the outer
                 // block_on to the test thread.
                 rt.block_on(sleep_for(1ms));
                 co_return;
               }(runtime_)), std::logic_error);
  // Default options give at least two workers.
  EXPECT_GE(Runtime().worker_threads(), 2u);
}

TEST(RuntimeTest, StopAbandonsPendingTasksAndReleasesBlockedCallers) {
  AsyncMutex outer_mutex;  // outlives the runtime
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  {
    // Leaving this block destroys the semaphore while a task waits on it, whereas the outer mutex
    // stays valid until after the runtime is gone. Waiters have to cope with both orders.
    AsyncSemaphore inner_semaphore(0);  // destroyed before the runtime
    auto holder = *outer_mutex.try_lock();
    spawn(*runtime, [](AsyncMutex& m) -> Awaitable { co_await m.lock(); }(outer_mutex));
    spawn(*runtime, [](AsyncSemaphore& s) -> Awaitable { co_await s.acquire(); }(inner_semaphore));
    spawn(*runtime, run_blocking([] { std::this_thread::sleep_for(50ms); }));
    // Both tasks must be queued first; otherwise one could touch the semaphore only after its
    // destruction.
    ASSERT_TRUE(eventually([&] { return outer_mutex.waiters() == 1 && inner_semaphore.waiters() == 1; }));
  }
  std::promise<void> blocked_started;
  std::thread caller([&] {
    EXPECT_THROW(runtime->block_on([](std::promise<void>& p) -> Awaitable {
                   p.set_value();
                   co_await sleep_for(60s);
                 }(blocked_started)),
                 std::runtime_error);
  });
  // stop() must find the caller inside block_on. If it ran first, the call would be refused with
  // std::logic_error instead of being released with std::runtime_error.
  blocked_started.get_future().wait();
  auto started = Clock::now();
  runtime->stop();
  caller.join();
  EXPECT_LT(Clock::now() - started, 10s);
  // A second stop() has to be harmless.
  runtime->stop();
  EXPECT_THROW(runtime->block_on(sleep_for(1ms)), std::logic_error);
  // Destroys what is left of the abandoned tasks. The checks after it show that neither a queue
  // entry nor a held lock remains in the mutex.
  runtime.reset();
  EXPECT_EQ(outer_mutex.waiters(), 0u);
  EXPECT_TRUE(outer_mutex.try_lock());
}

TEST(RuntimeTest, ConnectionLoopsTakeTurnsKeepTheRuntimeAndAreJoinedByStop) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .io_loops = 3});
  ASSERT_EQ(runtime->io_loops(), 3u);
  // Without loops a connection gets a task strand; with them, the loops in turn.
  EXPECT_EQ(Runtime(RuntimeOptions{.worker_threads = 2}).io_loops(), 0u);
  std::vector<asio::any_io_executor> loops;
  // Six requests over three loops go round twice, so entries i and i + 3 must share a loop.
  for (int i = 0; i < 6; ++i) loops.push_back(connection_executor(runtime->executor()));
  // Compares the addresses of the underlying execution contexts, which identify the loop behind a
  // type-erased executor.
  auto context_of = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(context_of(loops[i]), &static_cast<asio::execution_context&>(runtime->io_context()));
    EXPECT_EQ(context_of(loops[i]), context_of(loops[i + 3]));
    EXPECT_NE(context_of(loops[i]), context_of(loops[(i + 1) % 3]));
  }
  // Work on a loop finds the runtime: the blocking pool, and spawn() on the shared context; it
  // may not block on the runtime.
  std::promise<std::string> outcome;
  // Uses plain co_spawn to put the coroutine directly on the loop, so finding the runtime has to
  // work from the loop's own context.
  asio::co_spawn(
      loops[0],
      [](Runtime& rt, std::promise<std::string>& out) -> Awaitable {
        int v = co_await run_blocking([] { return 7; });
        auto child = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<bool> {
          co_return (co_await asio::this_coro::executor) != asio::any_io_executor();
        }());
        bool spawned = co_await child.join();
        std::string refused;
        try {
          rt.block_on(sleep_for(1ms));
        } catch (const std::logic_error& e) {
          refused = e.what();
        }
        // Packs the three results into one string: the blocking call's 7, `true` printed as 1, and
        // the text of the refusal.
        out.set_value(std::to_string(v) + " " + std::to_string(spawned) + " " + refused);
      }(*runtime, outcome),
      asio::detached);
  EXPECT_EQ(outcome.get_future().get(), "7 1 block_on called from a runtime thread");
  // stop() returns only once every loop thread has ended: the handler running on one finishes
  // first, the one queued behind it never runs.
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  std::promise<void> running;
  asio::post(loops[1], [&] {
    running.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  asio::post(loops[1], [&] { queued_ran = true; });
  // stop() must arrive while the first handler is in its 200 ms sleep, with the second one queued
  // behind it.
  running.get_future().wait();
  runtime->stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  loops.clear();  // a loop's executors may not outlive the runtime
  runtime.reset();
}

TEST(RuntimeTest, ALoopHasAThreadOnlyWhileSomethingLivesOnIt) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .io_loops = 2});
  // The baseline is taken before any connection executor exists, so later counts differ from it
  // only by loop threads.
  const std::size_t idle = test::thread_count();  // the main thread and one worker
  {
    auto first = connection_executor(runtime.executor());
    auto second = connection_executor(runtime.executor());
    // Two requests land on two different loops, and each starts its own thread.
    EXPECT_EQ(test::thread_count(), idle + 2);
    // A timer on the loop keeps it running after the executor that made it is gone.
    auto timer = std::make_shared<asio::steady_timer>(first, 100ms);
    std::promise<void> fired;
    timer->async_wait([timer, &fired](boost::system::error_code) { fired.set_value(); });
    // Dropping both executors leaves the second loop empty, so its thread ends. The pending timer
    // holds the first, which gives idle + 1.
    first = {};
    second = {};
    ASSERT_TRUE(eventually([&] { return test::thread_count() == idle + 1; }));
    // The wait handler owns the timer from here on. Once it has run and been destroyed, nothing is
    // left on the loop.
    timer.reset();
    fired.get_future().wait();
  }
  ASSERT_TRUE(eventually([&] { return test::thread_count() == idle; }));
  // The next connection starts the loop again, and work placed on it runs.
  for (int round = 0; round < 20; ++round) {
    std::promise<int> ran;
    // The executor is a temporary, so after this statement only the queued handler keeps the loop
    // running. Repeating this lets posts meet loops that are starting as well as ones winding
    // down.
    asio::post(connection_executor(runtime.executor()), [&ran] { ran.set_value(7); });
    EXPECT_EQ(ran.get_future().get(), 7);
  }
  ASSERT_TRUE(eventually([&] { return test::thread_count() == idle; }));
}

TEST(BlockingPoolTest, GrowsWhileEveryThreadIsBusyUpToItsCapAndShrinksWhenIdle) {
  // At most three threads, each ending after 50 ms without work.
  BlockingPool pool(3, 50ms);
  EXPECT_EQ(pool.threads(), 0u);
  // Each job waits for the next one to have started: with fewer threads than jobs running at
  // once, the chain would never finish.
  std::promise<void> started[3];
  std::shared_future<void> has_started[3];
  for (int i = 0; i < 3; ++i) has_started[i] = started[i].get_future().share();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.post([&, i] {
      started[i].set_value();
      // Job 0 waits for job 1 and job 1 for job 2, while job 2 has nobody to wait for. All three
      // then hold their threads until `released`.
      if (i < 2) has_started[i + 1].wait();
      released.wait();
      ++done;
    });
  }
  has_started[2].wait();
  EXPECT_EQ(pool.threads(), 3u);
  // At the cap, a further job waits in line for a free thread.
  pool.post([&] { ++done; });
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  // Three chained jobs plus the queued one make 4.
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0u; }));
  // An idle thread takes the next job instead of a new one starting.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ran.get_future().wait();
  // Zero is possible as well, since the thread may already have reached its idle limit.
  EXPECT_LE(pool.threads(), 1u);
}

TEST(BlockingPoolTest, JoinFinishesQueuedJobsAndDropsLaterOnes) {
  // The 10 s idle time is far longer than the test, so the thread ends because of join() and not
  // by timing out.
  BlockingPool pool(1, 10s);
  std::atomic<int> ran{0};
  std::promise<void> release;
  // Occupies the only thread, so the five jobs below pile up in the queue.
  pool.post([&, f = release.get_future().share()] {
    f.wait();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
  // join() blocks until the queue is drained, and the first job still waits for the release, so
  // joining on the test thread would deadlock. Whether join() or the release comes first, all 1 +
  // 5 jobs must run.
  std::thread joiner([&] { pool.join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(pool.threads(), 0u);
  // A stored job would hold a second reference through its capture. A count of 1 right after the
  // post shows that the closure was destroyed, not kept.
  auto dropped = std::make_shared<int>(0);
  pool.post([&ran, dropped] { ++ran; });
  EXPECT_EQ(dropped.use_count(), 1);  // destroyed without running
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace orvanta::async
