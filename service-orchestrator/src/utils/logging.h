// Leveled logging with one logger per target ("orvanta::reconciler::controller", ...).
// Events are a fixed message followed by named fields written as " key=value". Control
// characters in an event's text are written escaped ("\n", "\x1b"), so one event is one line
// whatever text from outside it holds.
// Tests attach a Capture to read back exactly what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvanta::logging {

// The logger of a target; created on first use with the process-wide sinks and level.
// Loggers are never destroyed, so a reference stays valid for the life of the process.
spdlog::logger& logger(std::string_view target);

// Sets the level of every logger, present and future ("trace", "debug", "info", "warn", "error").
void set_level(spdlog::level::level_enum level);
// The level set last (info until set).
spdlog::level::level_enum level();

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Collects every event logged by any target while it exists (at every level).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when an event of this target and level has exactly this message.
  bool contains(std::string_view target, spdlog::level::level_enum level, std::string_view message) const;
  // True when some event's message contains the text.
  bool mentions(std::string_view text) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvanta::logging
