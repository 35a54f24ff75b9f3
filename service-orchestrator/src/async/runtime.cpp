#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orvanta::async {

namespace {

// An io_context whose shutdown (destroying the handlers and coroutine frames still queued) can
// be called before any context of the runtime is destroyed: frames on one context hold objects
// of another (a connection on a loop holds its server, whose acceptor is on the shared context;
// the accept loop holds a socket of a loop), and such an object must be released while its own
// context still exists.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};

// The connection loops of a runtime.
struct ConnectionLoops {
  asio::any_io_executor next() {
    auto i = counter.fetch_add(1, std::memory_order_relaxed) % contexts.size();
    return contexts[i]->get_executor();
  }

  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> counter{0};
};

// Registered in the runtime's io_context and in each of its connection loops, so that code
// holding only an executor (run_blocking, spawn, the HTTP server) finds the runtime it belongs to.
class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  RuntimeLink(asio::execution_context& context, asio::io_context* io, asio::thread_pool* pool, ConnectionLoops* loops)
      : asio::execution_context::service(context), io_(io), pool_(pool), loops_(loops) {}
  // Only Runtime registers the service; use_service needs this constructor to exist.
  explicit RuntimeLink(asio::execution_context& context) : RuntimeLink(context, nullptr, nullptr, nullptr) {}

  asio::io_context& io() const { return *io_; }
  asio::thread_pool& pool() const { return *pool_; }
  ConnectionLoops* loops() const { return loops_ && !loops_->contexts.empty() ? loops_ : nullptr; }

 private:
  void shutdown() override {}

  asio::io_context* io_;
  asio::thread_pool* pool_;
  ConnectionLoops* loops_;
};

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }
unsigned default_blocking() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

bool on_a_loop(const ConnectionLoops& loops) {
  return std::any_of(loops.contexts.begin(), loops.contexts.end(),
                     [](const auto& c) { return c->get_executor().running_in_this_thread(); });
}

// The caller's side of one block_on: completed by the coroutine, or broken by stop().
struct BlockedCaller {
  void finish(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    if (done) {
      return;
    }
    done = true;
    if (error) {
      promise.set_exception(error);
    } else {
      promise.set_value();
    }
  }

  std::mutex mutex;
  bool done = false;
  std::promise<void> promise;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : workers(options.worker_threads ? options.worker_threads : default_workers()),
        io(static_cast<int>(workers)),
        guard(asio::make_work_guard(io)),
        pool(options.blocking_threads ? options.blocking_threads : default_blocking()) {
    asio::make_service<RuntimeLink>(io, &io, &pool, &loops);
    for (unsigned i = 0; i < options.io_loops; ++i) {
      // A concurrency hint of 1: one thread runs the loop, so Asio keeps the loop's own
      // completions in a queue private to that thread. Other threads may still post to it
      // (the hint keeps the locks).
      auto& context = *loops.contexts.emplace_back(std::make_unique<Context>(1));
      asio::make_service<RuntimeLink>(context, &io, &pool, &loops);
      loops.guards.push_back(asio::make_work_guard(context));
      // Asio creates a context's reactor (an epoll, an eventfd, a timerfd) with its first socket
      // or timer. Create them now: the accept loop makes a loop's first socket, and must never
      // fail there when the process is out of descriptors.
      asio::ip::tcp::socket socket(context);
      asio::steady_timer timer(context);
    }
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    for (auto& context : loops.contexts) {
      loops.threads.emplace_back([c = context.get()] { c->run(); });
    }
  }

  ~Impl() {
    // Every context's queued handlers and frames go first, then the contexts (see Context).
    for (auto& context : loops.contexts) {
      context->shutdown();
    }
    io.shutdown();
  }

  unsigned workers;
  // Declared first so it is destroyed last: abandoned frames it destroys may still post to it,
  // and blocking jobs finishing during stop() post their completions to it.
  Context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool pool;
  ConnectionLoops loops;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  std::mutex callers_mutex;
  std::set<std::shared_ptr<BlockedCaller>> callers;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::new_strand() const { return asio::make_strand(impl_->io); }

asio::io_context& Runtime::io_context() { return impl_->io; }

asio::thread_pool& Runtime::blocking_pool() { return impl_->pool; }

unsigned Runtime::worker_threads() const { return impl_->workers; }

unsigned Runtime::io_loops() const { return static_cast<unsigned>(impl_->loops.contexts.size()); }

unsigned default_io_loops() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

bool Runtime::stopped() const { return impl_->stopped.load(); }

void Runtime::stop() {
  if (impl_->io.get_executor().running_in_this_thread() || on_a_loop(impl_->loops)) {
    throw std::logic_error("Runtime::stop called from a runtime thread");
  }
  if (impl_->stopped.exchange(true)) {
    return;
  }
  impl_->guard.reset();
  impl_->io.stop();
  impl_->loops.guards.clear();
  for (auto& context : impl_->loops.contexts) {
    context->stop();
  }
  for (auto& t : impl_->threads) {
    t.join();
  }
  impl_->threads.clear();
  for (auto& t : impl_->loops.threads) {
    t.join();
  }
  impl_->loops.threads.clear();
  impl_->pool.join();
  // Their coroutines will never complete now; release the threads blocked on them.
  std::lock_guard lock(impl_->callers_mutex);
  for (auto& caller : impl_->callers) {
    caller->finish(std::make_exception_ptr(std::runtime_error("runtime stopped")));
  }
}

void Runtime::block_on_erased(asio::awaitable<void> work) {
  if (impl_->io.get_executor().running_in_this_thread() || on_a_loop(impl_->loops)) {
    throw std::logic_error("block_on called from a runtime thread");
  }
  if (stopped()) {
    throw std::logic_error("block_on called on a stopped runtime");
  }
  auto caller = std::make_shared<BlockedCaller>();
  auto result = caller->promise.get_future();
  {
    std::lock_guard lock(impl_->callers_mutex);
    impl_->callers.insert(caller);
  }
  if (stopped()) {  // stop() may have run since the check above, before the caller was listed
    caller->finish(std::make_exception_ptr(std::runtime_error("runtime stopped")));
  } else {
    asio::co_spawn(new_strand(), std::move(work), [caller](std::exception_ptr error) { caller->finish(error); });
  }
  struct Unlist {
    Impl& impl;
    const std::shared_ptr<BlockedCaller>& caller;
    ~Unlist() {
      std::lock_guard lock(impl.callers_mutex);
      impl.callers.erase(caller);
    }
  } unlist{*impl_, caller};
  result.get();
}

asio::thread_pool& blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeLink>(context)) {
    throw std::logic_error("executor does not belong to an orvanta::async::Runtime");
  }
  return asio::use_service<RuntimeLink>(context).pool();
}

asio::any_io_executor new_task_executor(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) {
    return asio::make_strand(asio::use_service<RuntimeLink>(context).io());
  }
  if (auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

asio::any_io_executor connection_executor(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) {
    if (auto* loops = asio::use_service<RuntimeLink>(context).loops()) {
      return loops->next();
    }
  }
  return new_task_executor(executor);
}

}  // namespace orvanta::async
