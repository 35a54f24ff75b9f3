/*
 * Routes every log event through one shared sink that rewrites control characters, prints to
 * stderr at the chosen level and copies the event to each live capture. Loggers are created on
 * demand and kept in a process-wide registry. While a capture exists, all loggers run at trace and
 * the console does the level filtering instead. The registry's mutex is taken before the capture
 * list's mutex, and writing an event never takes the registry's mutex.
 */
#include "utils/logging.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace orvanta::logging {

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  // Guards records against readers: the base sink's own mutex is protected, so Capture's methods
  // cannot lock it.
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mutex);
    // The message only views the caller's buffers, so name and payload are copied to outlive the
    // call.
    records.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                       std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

namespace {

// Control characters of an event's text written visibly ("\n", "\x1b"): names, paths and error
// texts from outside are part of messages, and a line break in one must not start a forged line.
// Empty when the text needs no change.
std::string escaped_controls(std::string_view text) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and UTF-8
  // text would be escaped.
  auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::none_of(text.begin(), text.end(), is_control)) return {};
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (!is_control(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The one sink of every logger: escapes the event's text, then hands it to the console (at its
// own level) and to the captures alive at the time, so attaching a capture never touches a
// logger's sink list while other threads log.
struct DispatchSink final : spdlog::sinks::base_sink<std::mutex> {
  explicit DispatchSink(std::shared_ptr<spdlog::sinks::sink> console) : console(std::move(console)) {}

  std::shared_ptr<spdlog::sinks::sink> console;
  std::mutex captures_mutex;
  std::vector<std::shared_ptr<Capture::Sink>> captures;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string escaped = escaped_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    // A shallow copy whose payload may point into escaped, so escaped must live until the last
    // sink has returned.
    spdlog::details::log_msg safe = msg;
    if (!escaped.empty()) safe.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    // log() on a sink does not check its level; the logger normally does that, so it is done here.
    if (console->should_log(safe.level)) console->log(safe);
    std::lock_guard lock(captures_mutex);
    for (auto& c : captures) c->log(safe);
  }
  void flush_() override { console->flush(); }
};

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>(console);
  spdlog::level::level_enum level = spdlog::level::info;

  // With level info and one capture attached this gives trace: a debug event then passes the
  // logger, is dropped by the console and reaches the capture.
  spdlog::level::level_enum effective_level() {
    std::lock_guard lock(dispatch->captures_mutex);
    return dispatch->captures.empty() ? level : spdlog::level::trace;
  }
  // The caller holds the registry mutex but must have released captures_mutex, which
  // effective_level() locks again; hence the inner scopes in Capture's constructor and destructor.
  void apply_level_locked() {
    auto effective = effective_level();
    console->set_level(level);
    for (auto& [_, l] : loggers) l->set_level(effective);
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
  return *r;
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), spdlog::sinks_init_list{r.dispatch});
  r.console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                       spdlog::pattern_time_type::utc));
  // A logger first used while a capture is alive must start at trace too, or the capture would
  // miss its lower events.
  l->set_level(r.effective_level());
  auto& ref = *l;
  r.loggers.emplace(std::string(target), std::move(l));
  return ref;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  r.apply_level_locked();
}

// Gives the requested level, even while captures hold the loggers at trace.
spdlog::level::level_enum level() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level;
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  {
    std::lock_guard c(r.dispatch->captures_mutex);
    r.dispatch->captures.push_back(sink_);
  }
  r.apply_level_locked();
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  {
    std::lock_guard c(r.dispatch->captures_mutex);
    std::erase(r.dispatch->captures, sink_);
  }
  // Once the last capture is gone, this returns the loggers to the requested level.
  r.apply_level_locked();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(sink_->read_mutex);
  return sink_->records;
}

// Compares with the text after escaping, so a logged line break has to be given as a backslash
// followed by n.
bool Capture::contains(std::string_view target, spdlog::level::level_enum level, std::string_view message) const {
  std::lock_guard lock(sink_->read_mutex);
  return std::any_of(sink_->records.begin(), sink_->records.end(), [&](const Record& r) {
    return r.target == target && r.level == level && r.message == message;
  });
}

// An empty text matches as soon as anything has been recorded.
bool Capture::mentions(std::string_view text) const {
  std::lock_guard lock(sink_->read_mutex);
  return std::any_of(sink_->records.begin(), sink_->records.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(sink_->read_mutex);
  sink_->records.clear();
}

}  // namespace orvanta::logging
