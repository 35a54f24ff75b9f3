/*
 * Parks coroutines in mutex-guarded queues and resumes them through their own executors. A
 * blocking call makes a quick check, then goes through async_initiate to start_wait(), which turns
 * the completion handler into a shared Waiter, installs its canceller and, under the mutex,
 * completes or queues it. Granting, cancelling and closing mark a waiter done and move its handler
 * into a local Completions, posted after the mutex is released. The mutex and read-write lock are
 * semaphores with a preset number of permits, and a token is an event plus weak links to its
 * children.
 */
#include "async/sync.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::async {

namespace detail {

using boost::system::error_code;

// One suspended wait. It lives in its primitive's queue; `done` (guarded by the primitive's
// mutex) records that it was granted or cancelled, so exactly one of the two completes it.
template <typename... Values>
struct Waiter {
  asio::any_completion_handler<void(error_code, Values...)> handler;
  asio::any_io_executor executor;
  std::size_t amount = 0;
  bool done = false;
};

// A completion taken out of a queue under the primitive's mutex and posted after the mutex is
// released: posting may destroy the handler at once (runtime teardown), and its guard would
// then re-enter the primitive.
template <typename... Values>
class Completions {
 public:
  // Call with the primitive's mutex held and once per waiter: the handler and executor are moved
  // out, leaving the waiter empty. Taking it off the queue is left to the caller.
  void add(Waiter<Values...>& waiter, error_code ec, Values... values) {
    waiter.done = true;
    items_.push_back(Item{std::move(waiter.executor), std::move(waiter.handler), ec,
                          std::tuple<Values...>(std::move(values)...)});
  }

  // Always on the waiter's own executor and never inline, so a grant or a cancellation never
  // resumes a task inside the code that caused it.
  void post() {
    for (auto& item : items_) {
      std::apply(
          [&](auto&&... values) {
            asio::post(item.executor, asio::append(std::move(item.handler), item.ec, std::move(values)...));
          },
          std::move(item.values));
    }
    items_.clear();
  }

 private:
  struct Item {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(error_code, Values...)> handler;
    error_code ec;
    std::tuple<Values...> values;
  };
  // Else the vector would copy on growth, and copying an any_completion_handler wraps it.
  static_assert(std::is_nothrow_move_constructible_v<Item>);
  std::vector<Item> items_;
};

// Installed in the waiting operation's cancellation slot. Holds weak references: it may stay in
// the slot after its waiter was granted, until the task resumes and clears the slot.
template <typename State>
class Canceller {
 public:
  Canceller(std::weak_ptr<State> state, std::weak_ptr<typename State::WaiterType> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}

  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    auto state = state_.lock();
    auto waiter = waiter_.lock();
    if (state && waiter) {
      state->cancel(waiter);
    }
  }

 private:
  std::weak_ptr<State> state_;
  std::weak_ptr<typename State::WaiterType> waiter_;
};

template <typename State, typename Handler>
std::shared_ptr<typename State::WaiterType> make_waiter(const std::shared_ptr<State>& state, Handler& handler,
                                                       std::size_t amount) {
  auto waiter = std::make_shared<typename State::WaiterType>();
  // The executor here and the slot below belong to the handler, so both are read before it is
  // moved away.
  waiter->executor = asio::get_associated_executor(handler);
  waiter->amount = amount;
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Constructed and swapped in: Boost 1.81's any_completion_handler move assignment wraps
  // the source in a new handler instead of moving it, recursing without end.
  decltype(waiter->handler)(std::move(handler)).swap(waiter->handler);
  // Installed last, with the handler already in place: from here on a cancellation may complete
  // the waiter, even before start_wait() has queued it.
  if (slot.is_connected()) {
    slot.template emplace<Canceller<State>>(state, waiter);
  }
  return waiter;
}

// Whenever the mutex is free, the queue is empty or its head asks for more than `available`; paths
// that add permits or remove the head call grant_locked() to keep this so. Granted permits share
// ownership of this state and can be given back after the semaphore is gone.
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using WaiterType = Waiter<AsyncSemaphore::Permit>;
  using Ready = Completions<AsyncSemaphore::Permit>;

  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  // Queues first and grants afterwards under one lock, so permits released since acquire() failed
  // its quick try are not missed. With 1 permit free and nobody queued, a request for 1 is queued,
  // taken off again and posted in this same call.
  template <typename Handler>
  void start_wait(Handler handler, std::size_t count) {
    auto waiter = make_waiter(shared_from_this(), handler, count);
    Ready ready;
    {
      std::lock_guard lock(mutex);
      // cancel() got the lock first and has already taken the handler; queueing the waiter now
      // would later spend permits on an empty one.
      if (waiter->done) {
        return;
      }
      if (closed) {
        ready.add(*waiter, asio::error::operation_aborted, {});
      } else {
        queue.push_back(waiter);
        grant_locked(ready);
      }
    }
    ready.post();
  }

  // Fails while others are queued even if enough permits are free, or it would overtake them. A
  // count of 0 yields a permit that gives nothing back.
  std::optional<AsyncSemaphore::Permit> try_acquire(std::size_t count) {
    std::lock_guard lock(mutex);
    if (!queue.empty() || available < count) {
      return std::nullopt;
    }
    available -= count;
    return AsyncSemaphore::Permit(shared_from_this(), count);
  }

  // With 2 permits free and requests for 5 and 1 queued, cancelling the 5 lets the 1 through and
  // leaves 1 permit free.
  void cancel(const std::shared_ptr<WaiterType>& waiter) {
    Ready ready;
    {
      std::lock_guard lock(mutex);
      if (waiter->done) {
        return;
      }
      // Searches the whole list, and finds nothing when the cancellation beat start_wait() to the
      // lock.
      queue.remove(waiter);
      ready.add(*waiter, asio::error::operation_aborted, {});
      // The cancelled waiter may have been the head that held back smaller requests.
      grant_locked(ready);
    }
    ready.post();
  }

  void release(std::size_t count) {
    Ready ready;
    {
      std::lock_guard lock(mutex);
      available += count;
      grant_locked(ready);
    }
    ready.post();
  }

  void close() {
    Ready ready;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto& waiter : queue) {
        ready.add(*waiter, asio::error::operation_aborted, {});
      }
      queue.clear();
    }
    ready.post();
  }

  // Needs the mutex held. Stops at the first request that doesn't fit: with 3 free and 2, 2, 1
  // queued, the first takes 2, the second finds 1 and blocks, and the last waits too although it
  // would fit.
  void grant_locked(Ready& ready) {
    while (!queue.empty() && queue.front()->amount <= available) {
      auto waiter = std::move(queue.front());
      queue.pop_front();
      available -= waiter->amount;
      // A moved-from Permit has no state and a count of 0, so the temporaries left here don't call
      // release(), which would lock the held mutex again.
      ready.add(*waiter, {}, AsyncSemaphore::Permit(shared_from_this(), waiter->amount));
    }
  }

  std::mutex mutex;
  std::size_t available;
  bool closed = false;
  std::list<std::shared_ptr<WaiterType>> queue;
};

struct EventState : std::enable_shared_from_this<EventState> {
  using WaiterType = Waiter<>;
  using Ready = Completions<>;

  template <typename Handler>
  void start_wait(Handler handler) {
    auto waiter = make_waiter(shared_from_this(), handler, 0);
    Ready ready;
    {
      std::lock_guard lock(mutex);
      if (waiter->done) {
        return;
      }
      // Checked under the lock finish() takes, so a set() that falls between the quick check in
      // AsyncEvent::wait() and this point still completes the wait.
      if (is_set) {
        ready.add(*waiter, {});
      } else if (closed) {
        ready.add(*waiter, asio::error::operation_aborted);
      } else {
        queue.push_back(waiter);
      }
    }
    ready.post();
  }

  void cancel(const std::shared_ptr<WaiterType>& waiter) {
    Ready ready;
    {
      std::lock_guard lock(mutex);
      if (waiter->done) {
        return;
      }
      queue.remove(waiter);
      ready.add(*waiter, asio::error::operation_aborted);
    }
    ready.post();
  }

  // Moves the event to its final state and hands `ec` to the queued waiters. The first call
  // decides: an event that was set stays set when its owner is destroyed.
  void finish(bool set, error_code ec) {
    Ready ready;
    {
      std::lock_guard lock(mutex);
      if (is_set || closed) {
        return;
      }
      (set ? is_set : closed) = true;
      for (auto& waiter : queue) {
        ready.add(*waiter, ec);
      }
      queue.clear();
    }
    ready.post();
  }

  bool get() {
    std::lock_guard lock(mutex);
    return is_set;
  }

  std::mutex mutex;
  bool is_set = false;
  bool closed = false;
  std::list<std::shared_ptr<WaiterType>> queue;
};

struct TokenState {
  void cancel() {
    // Must come before the children are taken: child() checks the event under this mutex, so a new
    // child is either in the list swapped out below or sees the event set.
    event->finish(true, {});
    std::vector<std::weak_ptr<TokenState>> to_cancel;
    {
      std::lock_guard lock(mutex);
      // Taking the list out lets the recursion run without this mutex, and a repeated cancel()
      // finds it empty.
      to_cancel.swap(children);
    }
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) {
        child->cancel();
      }
    }
  }

  std::shared_ptr<EventState> event = std::make_shared<EventState>();
  std::mutex mutex;
  std::vector<std::weak_ptr<TokenState>> children;
};

}  // namespace detail

namespace {

using boost::system::error_code;

// A plain function, not a coroutine (see race_with_timer in task.cpp). The lambda runs when the
// result is awaited; an error_code given to the handler is thrown as system_error, otherwise the
// Permit is the result.
asio::awaitable<AsyncSemaphore::Permit> wait_for_permits(std::shared_ptr<detail::SemaphoreState> state,
                                                         std::size_t count) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, AsyncSemaphore::Permit)>(
      [state = std::move(state), count](auto handler) { state->start_wait(std::move(handler), count); },
      asio::use_awaitable);
}

asio::awaitable<void> wait_for_event(std::shared_ptr<detail::EventState> state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [state = std::move(state)](auto handler) { state->start_wait(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace

// ---- AsyncSemaphore ----

AsyncSemaphore::Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  // Both members are emptied first, so a second call or the destructor does nothing. The local
  // pointer keeps the state alive until its release() returns, even if this was the last
  // reference.
  auto state = std::move(state_);
  auto count = std::exchange(count_, 0);
  if (state && count) {
    state->release(count);
  }
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { state_->close(); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t count) {
  if (auto permit = try_acquire(count)) {
    co_return std::move(*permit);
  }
  // A request larger than the permits in existence waits until add_permits() makes up the
  // difference, and at the head it holds back later ones.
  co_return co_await wait_for_permits(state_, count);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t count) {
  return state_->try_acquire(count);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

void AsyncSemaphore::add_permits(std::size_t count) { state_->release(count); }

// ---- AsyncMutex, AsyncRwLock ----

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await semaphore_.acquire(1)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (auto permit = semaphore_.try_acquire(1)) {
    return Guard(std::move(*permit));
  }
  return std::nullopt;
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_return ReadGuard(co_await semaphore_.acquire(1));
}

// Takes all 2^30 permits, so a single reader, leaving 2^30 - 1, is enough to make it wait.
asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_return WriteGuard(co_await semaphore_.acquire(kMaxReaders));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (auto permit = semaphore_.try_acquire(1)) {
    return ReadGuard(std::move(*permit));
  }
  return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (auto permit = semaphore_.try_acquire(kMaxReaders)) {
    return WriteGuard(std::move(*permit));
  }
  return std::nullopt;
}

// ---- AsyncEvent ----

AsyncEvent::AsyncEvent() : state_(std::make_shared<detail::EventState>()) {}

AsyncEvent::~AsyncEvent() { state_->finish(false, asio::error::operation_aborted); }

void AsyncEvent::set() { state_->finish(true, {}); }

bool AsyncEvent::is_set() const { return state_->get(); }

asio::awaitable<void> AsyncEvent::wait() {
  if (state_->get()) {
    co_return;
  }
  co_await wait_for_event(state_);
}

// ---- CancellationToken ----

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->event->get(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto event = state_->event;  // the frame keeps it alive even if this token is dropped
  if (event->get()) {
    co_return;
  }
  co_await wait_for_event(event);
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenState>();
  {
    std::lock_guard lock(state_->mutex);
    // cancel() sets the event before taking the children, so a child added after that sees it.
    if (!state_->event->get()) {
      // Dropped children are cleared at each registration, so a long-lived parent of many
      // short-lived children doesn't pile up dead entries.
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancel();
  return CancellationToken(child);
}

}  // namespace orvanta::async
