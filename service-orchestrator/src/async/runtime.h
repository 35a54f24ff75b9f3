// The runtime every task runs on: one multi-threaded io_context plus a thread pool for blocking
// work (files, /proc, SQLite, curl, TCP connects), and optionally a few connection loops.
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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace orvanta::async {

namespace asio = boost::asio;

struct RuntimeOptions {
  // Threads running the io_context; 0 means the hardware concurrency, and never fewer than 2.
  unsigned worker_threads = 0;
  // Threads of the blocking pool; 0 means twice the hardware concurrency, at least 8.
  unsigned blocking_threads = 0;
  // Connection loops (see above); 0, the default, means none: connections then get a strand of
  // the shared io_context.
  unsigned io_loops = 0;
};

// A modest number of connection loops for a program serving HTTP: min(4, hardware threads).
unsigned default_io_loops();

class Runtime {
 public:
  // Starts the worker and blocking threads.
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
  asio::thread_pool& blocking_pool();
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
asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor);

// A fresh strand on the execution context of `executor` (not nested in it when `executor` is
// itself a strand), for a new task.
asio::any_io_executor new_task_executor(const asio::any_io_executor& executor);

// The executor for a new connection accepted on `executor`: the next connection loop (round
// robin) when the executor belongs to a Runtime with loops, else new_task_executor(executor).
// The loop's executor is the io_context's own: one thread runs it, so no strand is needed.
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
