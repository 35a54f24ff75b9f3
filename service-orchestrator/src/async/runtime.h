// The runtime every task runs on: one multi-threaded io_context plus a pool for blocking work
// (files, /proc, SQLite, curl, TCP connects), and optionally a few connection loops.
//
// Threads follow the work, not the core count: the io_context runs on a small fixed number of
// threads; the blocking pool starts with none, adds a thread when a job finds every thread busy
// (up to its cap) and lets a thread go after it has idled for a few seconds; a connection loop's
// thread runs only while something lives on that loop (a connection, its timers), and starts
// again with the next connection placed on it.
//
// Connection loops (RuntimeOptions::io_loops) are single-threaded io_contexts, each run by its
// own thread, for long-lived network connections: a connection placed on a loop
// (connection_executor()) never changes thread, and the loops share no queue or lock with each
// other, the way one event loop per worker process does. Code running on a loop still finds the
// runtime: run_blocking uses the runtime's pool and spawn() puts new tasks on the shared
// io_context.
//
// Each task runs on its own strand (spawn() in task.h and block_on() make one), so one task is
// never resumed on two threads at once; Asio's cancellation slots and the awaitable operators
// rely on that. Code that calls asio::co_spawn itself must give it a strand as well
// (Runtime::new_strand()).
//
// Cancellation is Asio's per-operation cancellation: a cancelled wait ends with a
// boost::system::system_error whose code is asio::error::operation_aborted.
//
// g++ 12 destroys some temporaries of a co_await expression twice when they are handed on to an
// initiating function (asio::async_initiate, parallel groups): build such operations in a plain
// function returning the awaitable, or from named locals, never from temporaries inside
// `co_await ...` in a coroutine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvanta::async {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Threads running the io_context; 0 means kDefaultWorkerThreads.
  unsigned worker_threads = 0;
  // The most threads the blocking pool may have at once; 0 means twice the hardware
  // concurrency, at least 8.
  unsigned blocking_threads = 0;
  // How long an idle thread of the blocking pool waits for a job before it ends.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(3);
  // Connection loops (see above); 0, the default, means none: connections then get a strand of
  // the shared io_context.
  unsigned io_loops = 0;
};

// The io_context's threads: tasks do their blocking work on the pool, so a couple of threads
// keep up with many services, whatever the number of cores.
inline constexpr unsigned kDefaultWorkerThreads = 2;

// A modest number of connection loops for a program serving HTTP: min(4, hardware threads).
unsigned default_io_loops();

// The pool for blocking work: a thread per job running at once, up to a cap. A job posted while
// every thread is busy starts a new thread (so one slow job never holds up another), or waits in
// line once the cap is reached; a thread that finds no job for `idle` ends.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle);
  // Joins as join() does.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. After join() the job is dropped (destroyed without running). Throws
  // std::system_error when no thread runs and none can be started (out of resources).
  void post(std::function<void()> job);
  // Lets the jobs already queued finish, then joins every thread. Idempotent.
  void join();

  unsigned max_threads() const;
  // Threads alive right now.
  unsigned threads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Runtime {
 public:
  // Starts the io_context's threads; the blocking pool and the connection loops start theirs
  // when work comes.
  explicit Runtime(RuntimeOptions options = {});
  // Stops as stop() does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's own executor; tasks get a strand of it (see new_strand()).
  asio::any_io_executor executor() const;
  // A fresh strand on the io_context, for one task.
  asio::any_io_executor new_strand() const;
  asio::io_context& io_context();
  BlockingPool& blocking_pool();
  unsigned worker_threads() const;
  unsigned io_loops() const;

  // Stops the io_context and the connection loops, joins their threads, then lets the blocking jobs already queued finish
  // and joins the pool. Tasks still pending are abandoned (their frames are destroyed with the
  // Runtime) and pending block_on calls return. Idempotent; throws std::logic_error when called
  // from a runtime thread.
  void stop();
  bool stopped() const;

  // Runs the coroutine as a task and blocks the calling thread until it completes; returns its
  // value or rethrows its exception. Throws std::logic_error when called from a runtime thread
  // (it would block a worker) or after stop(), and std::runtime_error when the runtime stops
  // before the coroutine completes.
  template <typename T>
  T block_on(asio::awaitable<T> work);

 private:
  void block_on_erased(asio::awaitable<void> work);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The blocking pool of the runtime that owns the executor's io_context.
// Throws std::logic_error when the executor does not belong to a Runtime.
BlockingPool& blocking_pool_of(const asio::any_io_executor& executor);

// A fresh strand on the execution context of `executor` (not nested in it when `executor` is
// itself a strand), for a new task.
asio::any_io_executor new_task_executor(const asio::any_io_executor& executor);

// The shared io_context's own executor (no strand) behind `executor`, for waits driven by plain
// completion handlers that keep one operation in flight at a time and so need no strand.
asio::any_io_executor shared_executor(const asio::any_io_executor& executor);

// The executor for a new connection accepted on `executor`: the next connection loop (round
// robin) when the executor belongs to a Runtime with loops, else new_task_executor(executor).
// The loop's executor is the io_context's own: one thread runs it, so no strand is needed. It
// keeps the loop's thread running while it or any copy of it exists (a socket or timer made
// with it holds a copy), so hold it only as long as the connection lives, and never beyond the
// runtime.
asio::any_io_executor connection_executor(const asio::any_io_executor& executor);

namespace detail {

// Runs `work` and stores its value in *out; lets the erased runners carry any value type,
// including ones without a default constructor.
template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

}  // namespace detail

template <typename T>
T Runtime::block_on(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(std::move(work));
  } else {
    std::optional<T> out;
    block_on_erased(detail::store_into(std::move(work), &out));
    return std::move(*out);
  }
}

}  // namespace orvanta::async
