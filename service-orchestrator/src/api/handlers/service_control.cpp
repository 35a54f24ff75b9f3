/*
 * Serves the service routes by calling the orchestrator and choosing statuses from the words of
 * its error texts. The three actions share one coroutine that takes the name from the path, looks
 * the service up, runs the operation and maps a failure. The log route skips the look-up and
 * derives its 404 from the error text. The list route shares one remembered page and its JSON
 * between requests, guarded by a mutex.
 */
#include "api/handlers/service_control.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/handlers/support.h"
#include "api/models.h"
#include "orchestrator/orchestrator.h"

namespace orvanta::api::handlers {

namespace asio = boost::asio;

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string not_found_text(std::string_view name) { return "Service '" + std::string(name) + "' not found"; }

// The order matters: list_services reads the parsed counts by position, limit at 0 and offset at
// 1.
constexpr std::array<std::string_view, 2> kPaginationKeys{"limit", "offset"};
constexpr std::array<std::string_view, 1> kLogsKeys{"lines"};

// The three action routes differ only in their operation and their two words.
enum class Action { Start, Stop, Restart };

// The participle fills "cannot be started", the verb fills "Failed to start".
struct ActionWords {
  std::string_view participle;
  std::string_view verb;
};

ActionWords words_of(Action action) {
  switch (action) {
    case Action::Start:
      return {"started", "start"};
    case Action::Stop:
      return {"stopped", "stop"};
    case Action::Restart:
      break;
  }
  return {"restarted", "restart"};
}

// The name is taken by value so that it lives in the coroutine frame across suspensions. The
// orchestrator is a plain reference, so the caller must keep it alive until this finishes;
// run_service_action does so through its shared pointer.
asio::awaitable<Result<void>> run_action(const Orchestrator& orchestrator, Action action, std::string name) {
  switch (action) {
    case Action::Start:
      co_return co_await orchestrator.start_service(std::move(name));
    case Action::Stop:
      co_return co_await orchestrator.stop_service(std::move(name));
    case Action::Restart:
      break;
  }
  co_return co_await orchestrator.restart_service(std::move(name));
}

asio::awaitable<http::Response> run_service_action(OrchestratorRef orchestrator, http::Request request, Action action) {
  auto name = path_param(request, "name");
  if (!name) co_return path_rejection("name");
  // This look-up is what produces the 404. If the service disappears between here and the action,
  // an action error saying "not found" is mapped to 422 instead.
  auto found = co_await orchestrator->get_service(*name);
  if (!found) co_return error_response(404, not_found_text(*name));
  // The name is copied into the action because the failure text below still needs it.
  auto done = co_await run_action(*orchestrator, action, *name);
  if (done.ok()) co_return no_content();
  const ActionWords words = words_of(action);
  co_return map_service_action_error(*name, words.participle, words.verb, done.error().to_string());
}

// The services list is asked for far more often than it changes (every open dashboard polls
// it). The page last answered is kept with its JSON: reused at once while the reconciler hands
// out the same list object, and after a comparison when a rebuilt list holds an equal page.
class ServiceListMemo {
 public:
  // Expects a non-null list and a page already clipped to it, as page_of returns; the iterator
  // arithmetic below depends on that.
  http::Response answer(const std::shared_ptr<const std::vector<reconciler::ServiceInstance>>& list, const Page& page) {
    std::shared_ptr<const Entry> last;
    {
      // The lock covers just the pointer copy. Entries are const once published, so comparing and
      // writing JSON can go on outside it. Two requests may build an entry at the same time, and
      // the later store wins.
      std::lock_guard lock(mutex_);
      last = last_;
    }
    // Pages are compared after clipping, so with three services a request without a limit and one
    // with limit 50 both mean first 0, count 3 and share the same JSON.
    const bool same_page = last && last->first == page.first && last->page.size() == page.count;
    // Equal pointers stand for equal contents, which holds as long as a list is not changed in
    // place after it has been handed out.
    if (same_page && last->list == list) return respond(last->json);

    auto first = list->begin() + static_cast<std::ptrdiff_t>(page.first);
    PaginatedResponse<reconciler::ServiceInstance> body;
    body.total = list->size();
    body.data.assign(first, first + static_cast<std::ptrdiff_t>(page.count));
    std::shared_ptr<const std::string> json;
    // The total is compared as well because it is part of the JSON: if the list grows from 30 to
    // 31 while the first ten services stay equal, the text must be written anew.
    if (same_page && last->total == body.total && last->page == body.data) {
      json = last->json;
    } else {
      http::Response written = json_answer(200, body);
      auto* text = std::get_if<std::string>(&written.body);
      // An answer that is not a 200 with a string body is passed on without being remembered, so
      // the previous entry stays in place.
      if (written.status != 200 || !text) return written;
      json = std::make_shared<const std::string>(std::move(*text));
    }
    // A new entry is stored even when the JSON is reused, so that it holds the new list and the
    // next request for it can match by pointer without comparing services.
    auto entry = std::make_shared<const Entry>(Entry{list, page.first, std::move(body.data), body.total, json});
    {
      std::lock_guard lock(mutex_);
      last_ = std::move(entry);
    }
    return respond(std::move(json));
  }

 private:
  struct Entry {
    std::shared_ptr<const std::vector<reconciler::ServiceInstance>> list;  // held, so its address stays its own
    std::size_t first;
    std::vector<reconciler::ServiceInstance> page;
    std::uint64_t total;
    std::shared_ptr<const std::string> json;
  };

  // Takes status and headers from an empty JSON response, then puts the shared text in as its
  // body, so the stored JSON is not copied for each answer.
  static http::Response respond(std::shared_ptr<const std::string> json) {
    http::Response r = json_response(200, std::string());
    r.body = http::SharedBytes{std::move(json)};
    return r;
  }

  // Guards the pointer below, not the entry it points to.
  std::mutex mutex_;
  std::shared_ptr<const Entry> last_;
};

}  // namespace

http::Response map_service_action_error(std::string_view name, std::string_view participle, std::string_view verb,
                                        std::string_view error_text) {
  const std::string quoted = "Service '" + std::string(name) + "'";
  const std::string cannot = quoted + " cannot be " + std::string(participle) + ": " + std::string(error_text);
  // These words are tested first and therefore win: "not found in state store" gives 409 although
  // it also contains "not found". Matching is by case-sensitive substring.
  if (contains(error_text, "already") || contains(error_text, "state") || contains(error_text, "transition")) {
    return error_response(409, cannot);
  }
  // The status equals that of the fallback below; what differs is the sentence, "cannot be
  // started" against "Failed to start".
  if (contains(error_text, "No manifest") || contains(error_text, "not found") ||
      contains(error_text, "not configured")) {
    return error_response(422, cannot);
  }
  return error_response(422, "Failed to " + std::string(verb) + " service '" + std::string(name) +
                                 "': " + std::string(error_text));
}

http::Response map_logs_error(std::string_view name, std::string_view error_text) {
  // The conditional binds more loosely than ||, so either phrase selects 404.
  int status = contains(error_text, "not found") || contains(error_text, "No manifest") ? 404 : 500;
  return error_response(status,
                        "Failed to get logs for service '" + std::string(name) + "': " + std::string(error_text));
}

// With total 10, offset 8 and limit 5, two items are left and the page is {8, 2}; offset 10 or
// more gives {10, 0}. Clipping against the remainder avoids adding offset and limit, which could
// overflow, and keeps both results within total, so the casts lose nothing.
Page page_of(std::size_t total, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  const std::uint64_t first = offset.value_or(0);
  if (first >= total) return {total, 0};
  const std::uint64_t left = total - first;
  const std::uint64_t count = limit ? std::min<std::uint64_t>(*limit, left) : left;
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(count)};
}

asio::awaitable<http::Response> list_services(OrchestratorRef orchestrator, http::Request request) {
  auto query = read_query_counts(request.query, kPaginationKeys);
  if (!query.ok()) co_return query_rejection(query.error());
  auto list = co_await orchestrator->shared_service_list();
  // One memo serves every call in the process and is created on the first one.
  static ServiceListMemo memo;
  co_return memo.answer(list, page_of(list->size(), query.value()[1], query.value()[0]));
}

asio::awaitable<http::Response> get_service(OrchestratorRef orchestrator, http::Request request) {
  auto name = path_param(request, "name");
  if (!name) co_return path_rejection("name");
  auto found = co_await orchestrator->get_service(*name);
  if (!found) co_return error_response(404, not_found_text(*name));
  co_return json_answer(200, *found);
}

// Not a coroutine itself: it returns the shared action's awaitable, and both arguments are moved
// into that coroutine's frame. The stop and restart handlers work the same way.
asio::awaitable<http::Response> start_service(OrchestratorRef orchestrator, http::Request request) {
  return run_service_action(std::move(orchestrator), std::move(request), Action::Start);
}

asio::awaitable<http::Response> stop_service(OrchestratorRef orchestrator, http::Request request) {
  return run_service_action(std::move(orchestrator), std::move(request), Action::Stop);
}

asio::awaitable<http::Response> restart_service(OrchestratorRef orchestrator, http::Request request) {
  return run_service_action(std::move(orchestrator), std::move(request), Action::Restart);
}

asio::awaitable<http::Response> check_service_health(OrchestratorRef orchestrator, http::Request request) {
  auto name = path_param(request, "name");
  if (!name) co_return path_rejection("name");
  auto found = co_await orchestrator->get_service(*name);
  if (!found) co_return error_response(404, not_found_text(*name));
  auto health = co_await orchestrator->check_service_health(*name);
  if (health.ok()) co_return json_answer(200, health.value());
  const std::string text = health.error().to_string();
  // This case replaces the error text with a fixed sentence; other failures append the text to
  // theirs.
  if (contains(text, "not running")) co_return error_response(422, "Service '" + *name + "' is not running");
  co_return error_response(422, "Health check failed for service '" + *name + "': " + text);
}

asio::awaitable<http::Response> list_service_logs(OrchestratorRef orchestrator, http::Request request) {
  auto name = path_param(request, "name");
  if (!name) co_return path_rejection("name");
  auto query = read_query_counts(request.query, kLogsKeys);
  if (!query.ok()) co_return query_rejection(query.error());
  // Whatever was read for "lines" is passed on unchanged, and no default is filled in here.
  auto entries = co_await orchestrator->get_service_logs(*name, query.value()[0]);
  if (!entries.ok()) co_return map_logs_error(*name, entries.error().to_string());
  PaginatedResponse<reconciler::LogEntry> body;
  body.data = std::move(entries).value();
  // Set after the entries were moved in, so it counts the entries in this answer.
  body.total = body.data.size();
  co_return json_answer(200, body);
}

}  // namespace orvanta::api::handlers
