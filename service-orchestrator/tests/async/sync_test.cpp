/*
 * Exercises the coroutine mutex, semaphore, readers-writer lock, event and cancellation token on a
 * real runtime with four workers. The test thread drives each scenario: run() blocks it on one
 * coroutine while spawned tasks contend on the workers. Spawning does not say when a task reaches
 * its wait, so tests that need a known queue poll waiters() through eventually() before the next
 * step. The cancellation cases share a table of four contention setups: hold the primitive,
 * disturb its queue, release it, then probe that it is free again.
 */
#include "async/sync.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

namespace orvanta::async {
namespace {

using namespace std::chrono_literals;
using Awaitable = asio::awaitable<void>;

// Polls until `ready` holds; false after 10 s.
asio::awaitable<bool> eventually(std::function<bool()> ready) {
  // The condition is tested before the deadline on each pass, so one that turned true during the
  // last sleep still counts as success.
  auto deadline = Clock::now() + 10s;
  while (!ready()) {
    if (Clock::now() > deadline) {
      co_return false;
    }
    // Suspends instead of blocking, which leaves the worker free to run the very tasks the
    // condition depends on.
    co_await sleep_for(1ms);
  }
  co_return true;
}

// A log of which task did what, shared by tasks on different threads.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out a copy made under the lock, so callers can sort or compare it while tasks go on
  // adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own runtime and no
// leftover tasks.
class SyncTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine ends and rethrows its failure. Call it from the
  // test thread only: block_on refuses a caller that is already on a runtime thread.
  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  asio::any_io_executor executor() { return runtime_.executor(); }

  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
};

// ---- one table for the three queued primitives: a cancelled waiter leaves the queue ----

// Adapts a primitive to "hold it" / "wait for it" so one set of cases covers them all.
struct Contended {
  std::string name;
  // Takes the primitive so that the next waiter has to queue; returns what releases it.
  std::function<std::function<void()>()> hold;
  // The guard or permit is a discarded temporary, so it is released at the end of the co_await
  // expression.
  std::function<Awaitable()> wait;  // acquires and releases at once
  std::function<std::size_t()> waiters;
  std::function<bool()> free_now;  // try-acquire succeeds (and releases at once)
};

// The table's closures capture `this`, so the object must stay in place while they are in use.
// Both rwlock rows work on the same lock, so a row has to leave it free for the next.
struct Primitives {
  AsyncMutex mutex;
  // Holding takes both permits, which makes a request for one queue. The probe asks for both
  // again, so a single permit lost to a cancelled waiter would show.
  AsyncSemaphore semaphore{2};
  AsyncRwLock rwlock;

  // The wait closures are coroutines that reach `this` through the closure object, which lives in
  // the returned vector. Keep that vector alive until their coroutines have ended; the range-for
  // loops below do so by extending its lifetime.
  std::vector<Contended> all() {
    return {
        {"mutex",
         [this] {
           // std::function needs a copyable target, so the guard sits in a shared_ptr that copies
           // of the releaser share. Dereferencing the result relies on the mutex being free when
           // the row starts.
           auto guard = std::make_shared<AsyncMutex::Guard>(*mutex.try_lock());
           return std::function<void()>([guard] { guard->unlock(); });
         },
         [this]() -> Awaitable { co_await mutex.lock(); }, [this] { return mutex.waiters(); },
         [this] { return mutex.try_lock().has_value(); }},
        {"semaphore",
         [this] {
           auto permit = std::make_shared<AsyncSemaphore::Permit>(*semaphore.try_acquire(2));
           return std::function<void()>([permit] { permit->release(); });
         },
         [this]() -> Awaitable { co_await semaphore.acquire(1); }, [this] { return semaphore.waiters(); },
         [this] { return semaphore.try_acquire(2).has_value(); }},
        {"rwlock writer behind a reader",
         [this] {
           // One reader is enough to make a writer queue. The row's probe is try_write, because
           // try_read would succeed even with this reader still inside.
           auto guard = std::make_shared<AsyncRwLock::ReadGuard>(*rwlock.try_read());
           return std::function<void()>([guard] { guard->unlock(); });
         },
         [this]() -> Awaitable { co_await rwlock.write(); }, [this] { return rwlock.waiters(); },
         [this] { return rwlock.try_write().has_value(); }},
        {"rwlock reader behind a writer",
         [this] {
           auto guard = std::make_shared<AsyncRwLock::WriteGuard>(*rwlock.try_write());
           return std::function<void()>([guard] { guard->unlock(); });
         },
         [this]() -> Awaitable { co_await rwlock.read(); }, [this] { return rwlock.waiters(); },
         [this] { return rwlock.try_write().has_value(); }},
    };
  }
};

TEST_F(SyncTest, TimedOutWaiterLeavesTheQueueAndNeverGetsTheLock) {
  Primitives primitives;
  for (auto& p : primitives.all()) {
    SCOPED_TRACE(p.name);
    auto release = p.hold();
    // Nothing releases the primitive during these 30 ms, so the wait can end only by timeout.
    // with_timeout returns after the cancelled work has ended, which is why the waiter count is
    // checked without polling.
    bool finished = run(with_timeout(p.wait(), 30ms));
    EXPECT_FALSE(finished);
    EXPECT_EQ(p.waiters(), 0u);
    release();
    // Had the cancelled waiter stayed queued it would now hold the primitive.
    EXPECT_TRUE(p.free_now());
  }
}

TEST_F(SyncTest, AbortedWaiterLeavesTheQueueAndNeverGetsTheLock) {
  Primitives primitives;
  for (auto& p : primitives.all()) {
    SCOPED_TRACE(p.name);
    auto release = p.hold();
    auto task = spawn(executor(), p.wait());
    // The task must be in the queue before the abort; otherwise it could be cancelled before it
    // ever waited, and removal from the queue would go untested.
    ASSERT_TRUE(run(eventually([&] { return p.waiters() == 1; })));
    task.abort();
    std::exception_ptr error;
    // join() rethrows how the task ended. The exception is carried out by reference so that
    // is_cancellation can classify it, and the join also ensures the waiter is gone before the
    // count is read.
    run([](TaskHandle<void>& t, std::exception_ptr& out) -> Awaitable {
      try {
        co_await t.join();
      } catch (...) {
        out = std::current_exception();
      }
    }(task, error));
    EXPECT_TRUE(is_cancellation(error));
    EXPECT_EQ(p.waiters(), 0u);
    release();
    EXPECT_TRUE(p.free_now());
  }
}

// A cancelled waiter between two live ones: the live ones still get the lock. (Their order is
// not checked here: readers and semaphore permits are granted together.)
TEST_F(SyncTest, CancelledWaiterInTheMiddleIsSkipped) {
  Primitives primitives;
  for (auto& p : primitives.all()) {
    SCOPED_TRACE(p.name);
    Journal journal;
    auto release = p.hold();
    // Logs only after the wait was granted; an aborted wait throws at the co_await and leaves no
    // entry.
    auto waiter = [](Contended& c, Journal& j, std::string name) -> Awaitable {
      co_await c.wait();
      j.add(name);
    };
    auto first = spawn(executor(), waiter(p, journal, "first"));
    // Waiting for counts of 1, 2 and 3 between the spawns fixes the queue order, so the aborted
    // task really sits between two live ones.
    ASSERT_TRUE(run(eventually([&] { return p.waiters() == 1; })));
    auto middle = spawn(executor(), waiter(p, journal, "middle"));
    ASSERT_TRUE(run(eventually([&] { return p.waiters() == 2; })));
    auto last = spawn(executor(), waiter(p, journal, "last"));
    ASSERT_TRUE(run(eventually([&] { return p.waiters() == 3; })));
    middle.abort();
    // abort() does not wait for the task. Releasing before the count falls from 3 to 2 could still
    // grant the primitive to the middle one.
    ASSERT_TRUE(run(eventually([&] { return p.waiters() == 2; })));
    release();
    run([](TaskHandle<void>& a, TaskHandle<void>& b) -> Awaitable {
      co_await a.join();
      co_await b.join();
    }(first, last));
    auto entries = journal.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(p.free_now());
  }
}

TEST_F(SyncTest, OrOperatorCancelsTheLosingLockWait) {
  AsyncMutex mutex;
  auto holder = *mutex.try_lock();
  auto winner = run([](AsyncMutex& m) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // The result is a variant whose index names the operand that finished first: 0 for the lock, 1
    // for the sleep. The operator also waits for the cancelled loser to end, so the queue is empty
    // on resumption.
    auto result = co_await (m.lock() || sleep_for(20ms));
    co_return result.index();
  }(mutex));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(mutex.waiters(), 0u);
  holder.unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(SyncTest, MutexGrantsInArrivalOrder) {
  AsyncMutex mutex;
  Journal journal;
  auto holder = *mutex.try_lock();
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    // State is passed as parameters, which are stored in the coroutine frame. Captures would live
    // in the closure, a temporary that is gone once the spawn statement ends.
    tasks.push_back(spawn(executor(), [](AsyncMutex& m, Journal& j, int n) -> Awaitable {
      auto guard = co_await m.lock();
      j.add(std::to_string(n));
      co_await sleep_for(1ms);  // hold it across a suspension
    }(mutex, journal, i)));
    // The next task starts only once this one is queued: for i = 2 the count must reach 3. Arrival
    // order is therefore 0 to 5 regardless of which worker runs what.
    ASSERT_TRUE(run(eventually([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); })));
  }
  holder.unlock();
  for (auto& t : tasks) {
    run(t.join());
  }
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// Mutual exclusion and queue consistency while many tasks lock on many threads and a third of
// them give up through timeouts.
TEST_F(SyncTest, MutexStaysExclusiveUnderContentionAndCancellation) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 24; ++i) {
    tasks.push_back(spawn(executor(), [](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& overlap,
                                         std::atomic<int>& count, int seed) -> Awaitable {
      std::minstd_rand random(seed);
      for (int round = 0; round < 40; ++round) {
        auto critical = [&]() -> Awaitable {
          auto guard = co_await m.lock();
          // fetch_add returns the previous value, so anything but 0 means another task is inside
          // at the same time.
          if (in.fetch_add(1) != 0) {
            overlap.fetch_add(1);
          }
          // Declared after the guard and so destroyed before it: the counter drops while the lock
          // is still held. In the reverse order the next holder could see a stale 1 and report a
          // false overlap.
          struct Leave {
            std::atomic<int>& in;
            ~Leave() { in.fetch_sub(1); }
          } leave{in};  // also when a timeout cancels the sleep below
          count.fetch_add(1);
          if (random() % 4 == 0) {
            co_await sleep_for(100us);
          }
        };
        // About a third of the rounds get a limit of 0 to 299 microseconds, which can expire in
        // the queue or while the lock is held.
        if (random() % 3 == 0) {
          co_await with_timeout(critical(), std::chrono::microseconds(random() % 300));
        } else {
          co_await critical();
        }
      }
    }(mutex, inside, overlaps, entered, i)));
  }
  for (auto& t : tasks) {
    run(t.join());
  }
  EXPECT_EQ(overlaps.load(), 0);
  // There are 24 * 40 = 960 rounds, and about 640 of them have no timeout and must enter. The
  // bound of 480 leaves room for chance.
  EXPECT_GT(entered.load(), 24 * 40 / 2);
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// ---- readers-writer lock ----

TEST_F(SyncTest, ReadersShareTheLock) {
  AsyncRwLock lock;
  auto a = lock.try_read();
  auto b = lock.try_read();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(lock.try_write());
  auto c = run(lock.read());
  EXPECT_TRUE(c.owns_lock());
}

TEST_F(SyncTest, QueuedWriterBlocksNewReaders) {
  AsyncRwLock lock;
  Journal journal;
  auto reader = *lock.try_read();
  auto writer = spawn(executor(), [](AsyncRwLock& l, Journal& j) -> Awaitable {
    auto guard = co_await l.write();
    j.add("writer in");
    // Keeps the write lock across a suspension, so a reader let in too early would log between the
    // two writer entries.
    co_await sleep_for(20ms);
    j.add("writer out");
  }(lock, journal));
  ASSERT_TRUE(run(eventually([&] { return lock.waiters() == 1; })));

  // A reader arriving now must wait behind the writer although only readers hold the lock.
  EXPECT_FALSE(lock.try_read());
  auto late_reader = spawn(executor(), [](AsyncRwLock& l, Journal& j) -> Awaitable {
    auto guard = co_await l.read();
    j.add("late reader");
  }(lock, journal));
  ASSERT_TRUE(run(eventually([&] { return lock.waiters() == 2; })));
  EXPECT_TRUE(journal.entries().empty());

  reader.unlock();
  run(late_reader.join());
  run(writer.join());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"writer in", "writer out", "late reader"}));
}

TEST_F(SyncTest, CancelledWriterLetsTheReadersBehindItIn) {
  AsyncRwLock lock;
  auto reader = *lock.try_read();
  auto writer = spawn(executor(), [](AsyncRwLock& l) -> Awaitable { co_await l.write(); }(lock));
  ASSERT_TRUE(run(eventually([&] { return lock.waiters() == 1; })));
  auto late_reader = spawn(executor(), [](AsyncRwLock& l) -> Awaitable { co_await l.read(); }(lock));
  ASSERT_TRUE(run(eventually([&] { return lock.waiters() == 2; })));

  // The first reader keeps its lock, so no unlock will follow. Removing the writer must itself let
  // the queue move on.
  writer.abort();
  // The late reader joins the reader that still holds the lock.
  EXPECT_TRUE(run(late_reader.join_for(10s)));
  EXPECT_TRUE(reader.owns_lock());
  EXPECT_EQ(lock.waiters(), 0u);
}

// ---- semaphore ----

TEST_F(SyncTest, LargeRequestAtTheHeadHoldsBackSmallerOnes) {
  AsyncSemaphore semaphore(3);
  auto held = *semaphore.try_acquire(2);
  auto big = spawn(executor(), [](AsyncSemaphore& s) -> asio::awaitable<std::size_t> {
    auto permit = co_await s.acquire(3);
    co_return permit.count();
  }(semaphore));
  ASSERT_TRUE(run(eventually([&] { return semaphore.waiters() == 1; })));
  // One permit is free, but taking it would starve the queued request.
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_FALSE(semaphore.try_acquire(1));
  held.release();
  EXPECT_EQ(run(big.join()), 3u);
  EXPECT_EQ(semaphore.available(), 3u);  // returned when the permit was destroyed
}

TEST_F(SyncTest, PermitsComeBackOnDestructionAndMove) {
  AsyncSemaphore semaphore(2);
  {
    auto a = *semaphore.try_acquire(1);
    // The move leaves `a` with a count of 0, so the end of the block gives back one permit, not
    // two.
    AsyncSemaphore::Permit b = std::move(a);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(semaphore.available(), 1u);
  }
  EXPECT_EQ(semaphore.available(), 2u);
  // Raises the total beyond the initial count: 2 + 3 = 5. The acquire below takes all five in a
  // temporary permit, which returns them at the end of its statement.
  semaphore.add_permits(3);
  EXPECT_EQ(run(semaphore.acquire(5)).count(), 5u);
  EXPECT_EQ(semaphore.available(), 5u);
}

TEST_F(SyncTest, DestroyingAPrimitiveEndsItsWaits) {
  auto semaphore = std::make_unique<AsyncSemaphore>(0);
  auto waiter = spawn(executor(), [](AsyncSemaphore& s) -> Awaitable { co_await s.acquire(1); }(*semaphore));
  ASSERT_TRUE(run(eventually([&] { return semaphore->waiters() == 1; })));
  // With 0 permits the wait could not have been granted, so the error seen by join() comes from
  // the destruction.
  semaphore.reset();
  EXPECT_THROW(run(waiter.join()), boost::system::system_error);
}

// ---- event and cancellation token ----

TEST_F(SyncTest, EventWakesEveryWaiterAndStaysSet) {
  AsyncEvent event;
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(spawn(executor(), [](AsyncEvent& e) -> Awaitable { co_await e.wait(); }(event)));
  }
  // Shows that the wait really blocks before set(). Tasks that reach wait() only after set() pass
  // as well, since the event stays set, so no polling for arrival is needed.
  EXPECT_FALSE(run(waiters[0].join_for(20ms)));
  event.set();
  for (auto& w : waiters) {
    EXPECT_TRUE(run(w.join_for(10s)));
  }
  EXPECT_TRUE(event.is_set());
  run(event.wait());  // at once
}

TEST_F(SyncTest, EventWaitCanTimeOut) {
  AsyncEvent event;
  EXPECT_FALSE(run(with_timeout(event.wait(), 20ms)));
  event.set();
  EXPECT_TRUE(run(with_timeout(event.wait(), 10s)));
}

TEST_F(SyncTest, CancellingAParentCancelsItsChildrenOnly) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Cancelling a leaf first shows that nothing spreads upwards or sideways, while root.cancel()
  // below has to reach the grandchild two levels down.
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  // The token is passed by value; the copy shares its state with the grandchild, so cancelling the
  // root wakes this wait.
  auto watcher = spawn(executor(), [](CancellationToken t) -> Awaitable { co_await t.cancelled(); }(grandchild));
  EXPECT_FALSE(run(watcher.join_for(20ms)));
  root.cancel();
  EXPECT_TRUE(run(watcher.join_for(10s)));
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

}  // namespace
}  // namespace orvanta::async
