#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

// One connection loop: a single-threaded io_context and the thread that runs it while anything
// lives on it. Everything placed on the loop holds a work-tracking executor (claim()), so the
// context's work count drops to zero only once the last connection, socket and timer on it are
// gone; run() then returns and the thread ends, and the next claim starts a new one.
class Loop {
 public:
  // A concurrency hint of 1: one thread runs the loop, so Asio keeps the loop's own completions
  // in a queue private to that thread. Other threads may still post to it (the hint keeps the
  // locks).
  Loop() : context_(1) {}

  Context& context() { return context_; }

  // An executor of the loop that keeps its thread running while it or a copy exists. Throws
  // std::system_error when the thread cannot be started.
  asio::any_io_executor claim() {
    std::lock_guard lock(mutex_);
    auto executor = asio::prefer(context_.get_executor(), asio::execution::outstanding_work.tracked);
    if (!running_ && !stopping_) {
      if (thread_.joinable()) thread_.join();  // it has left run_until_idle(), or is about to
      context_.restart();
      thread_ = std::thread([this] { run_until_idle(); });
      running_ = true;
    }
    return executor;
  }

  // Stops the context (the handler running finishes, the queued ones stay queued) and joins the
  // thread; no thread starts again.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      context_.stop();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run_until_idle() {
    for (;;) {
      context_.run();
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        // run() returned because the work count reached zero, but a claim may have come in since
        // (the count cannot be read). Taking and dropping a tracked executor stops the context
        // again exactly when the count is still zero; claims take the same lock, so once this
        // thread has decided to end, the next claim sees it and starts another.
        context_.restart();
        { auto probe = asio::prefer(context_.get_executor(), asio::execution::outstanding_work.tracked); }
        if (!context_.stopped()) continue;
      }
      running_ = false;
      return;
    }
  }

  Context context_;
  std::mutex mutex_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The connection loops of a runtime.
struct ConnectionLoops {
  asio::any_io_executor next() {
    auto i = counter.fetch_add(1, std::memory_order_relaxed) % loops.size();
    return loops[i]->claim();
  }

  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> counter{0};
};

// Registered in the runtime's io_context and in each of its connection loops, so that code
// holding only an executor (run_blocking, spawn, the HTTP server) finds the runtime it belongs to.
class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  RuntimeLink(asio::execution_context& context, asio::io_context* io, BlockingPool* pool, ConnectionLoops* loops)
      : asio::execution_context::service(context), io_(io), pool_(pool), loops_(loops) {}
  // Only Runtime registers the service; use_service needs this constructor to exist.
  explicit RuntimeLink(asio::execution_context& context) : RuntimeLink(context, nullptr, nullptr, nullptr) {}

  asio::io_context& io() const { return *io_; }
  BlockingPool& pool() const { return *pool_; }
  ConnectionLoops* loops() const { return loops_ && !loops_->loops.empty() ? loops_ : nullptr; }

 private:
  void shutdown() override {}

  asio::io_context* io_;
  BlockingPool* pool_;
  ConnectionLoops* loops_;
};

unsigned default_blocking() { return std::max(8u, 2 * std::thread::hardware_concurrency()); }

bool on_a_loop(const ConnectionLoops& loops) {
  return std::any_of(loops.loops.begin(), loops.loops.end(),
                     [](const auto& l) { return l->context().get_executor().running_in_this_thread(); });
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

// ---- BlockingPool ----

struct BlockingPool::State {
  State(unsigned max, std::chrono::milliseconds idle_limit) : max_threads(std::max(1u, max)), idle_limit(idle_limit) {}

  // The body of every pool thread; `self` is its entry in `threads`.
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!queue.empty()) {
        auto job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (joining) break;
      ++idle;
      const bool woken = wake.wait_for(lock, idle_limit, [this] { return !queue.empty() || joining; });
      --idle;
      if (!woken) break;
    }
    // A thread cannot join itself: it hands its handle to whoever reaps next.
    ended.splice(ended.end(), threads, self);
    if (threads.empty()) all_ended.notify_all();
  }

  // The handles of threads that have ended, for joining outside the lock.
  std::list<std::thread> take_ended() {
    std::list<std::thread> out;
    out.swap(ended);
    return out;
  }

  const unsigned max_threads;
  const std::chrono::milliseconds idle_limit;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_ended;
  std::deque<std::function<void()>> queue;
  std::list<std::thread> threads;  // running
  std::list<std::thread> ended;    // left work(), not joined yet
  unsigned idle = 0;               // threads waiting for a job
  bool joining = false;
};

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle)
    : state_(std::make_unique<State>(max_threads, idle)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(std::function<void()> job) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->joining) return;
    ended = state_->take_ended();
    // Every job already waiting will take an idle thread; this one needs a thread of its own.
    if (state_->queue.size() >= state_->idle && state_->threads.size() < state_->max_threads) {
      auto self = state_->threads.emplace(state_->threads.end());
      try {
        // The thread takes the lock first thing, so it sees `self` set.
        *self = std::thread([state = state_.get(), self] { state->work(self); });
      } catch (const std::system_error&) {
        state_->threads.erase(self);
        if (state_->threads.empty()) throw;  // nothing would ever run the job
      }
    }
    state_->queue.push_back(std::move(job));
    state_->wake.notify_one();
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::join() {
  std::unique_lock lock(state_->mutex);
  state_->joining = true;
  state_->wake.notify_all();
  state_->all_ended.wait(lock, [this] { return state_->threads.empty(); });
  auto ended = state_->take_ended();
  lock.unlock();
  for (auto& t : ended) t.join();
}

unsigned BlockingPool::max_threads() const { return state_->max_threads; }

unsigned BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<unsigned>(state_->threads.size());
}

// ---- Runtime ----

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : workers(options.worker_threads ? options.worker_threads : kDefaultWorkerThreads),
        io(static_cast<int>(workers)),
        guard(asio::make_work_guard(io)),
        pool(options.blocking_threads ? options.blocking_threads : default_blocking(), options.blocking_idle) {
    asio::make_service<RuntimeLink>(io, &io, &pool, &loops);
    for (unsigned i = 0; i < options.io_loops; ++i) {
      auto& context = loops.loops.emplace_back(std::make_unique<Loop>())->context();
      asio::make_service<RuntimeLink>(context, &io, &pool, &loops);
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
  }

  ~Impl() {
    // Every context's queued handlers and frames go first, then the contexts (see Context).
    for (auto& loop : loops.loops) {
      loop->context().shutdown();
    }
    io.shutdown();
  }

  unsigned workers;
  // Declared first so it is destroyed last: abandoned frames it destroys may still post to it,
  // and blocking jobs finishing during stop() post their completions to it.
  Context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  BlockingPool pool;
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

BlockingPool& Runtime::blocking_pool() { return impl_->pool; }

unsigned Runtime::worker_threads() const { return impl_->workers; }

unsigned Runtime::io_loops() const { return static_cast<unsigned>(impl_->loops.loops.size()); }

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
  for (auto& loop : impl_->loops.loops) {
    loop->stop();
  }
  for (auto& t : impl_->threads) {
    t.join();
  }
  impl_->threads.clear();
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

BlockingPool& blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeLink>(context)) {
    throw std::logic_error("executor does not belong to an orvanta::async::Runtime");
  }
  return asio::use_service<RuntimeLink>(context).pool();
}

namespace {
// The shared io_context behind an executor of a Runtime (a connection loop's included), of a
// plain io_context or of a strand of one; null for any other executor.
asio::io_context* shared_context_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) return &asio::use_service<RuntimeLink>(context).io();
  if (auto* io = executor.target<asio::io_context::executor_type>()) return &asio::query(*io, asio::execution::context);
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &asio::query(strand->get_inner_executor(), asio::execution::context);
  }
  return nullptr;
}
}  // namespace

asio::any_io_executor new_task_executor(const asio::any_io_executor& executor) {
  if (auto* io = shared_context_of(executor)) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

asio::any_io_executor shared_executor(const asio::any_io_executor& executor) {
  if (auto* io = shared_context_of(executor)) return io->get_executor();
  return executor;
}

asio::any_io_executor connection_executor(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<RuntimeLink>(context)) {
    if (auto* loops = asio::use_service<RuntimeLink>(context).loops()) {
      try {
        return loops->next();
      } catch (const std::system_error&) {
        // No thread could be started for the loop (out of resources): the connection is served
        // on the shared context instead of being dropped.
      }
    }
  }
  return new_task_executor(executor);
}

}  // namespace orvanta::async
