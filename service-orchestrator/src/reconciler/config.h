// ReconcilerConfig: the five settings of the reconciler, kept as written (duration texts are parsed
// again wherever they are used), and the checks that a reconciler's construction runs on them.
//
// Promises:
// - validate() refuses bad settings before it touches the disk: an interval or timeout that is not
//   a duration text, or zero parallel downloads.
// - It then creates the data and cache directories (every missing component with mode 0700: the
//   data directory holds markers with process details and service logs), and proves that each can
//   be written by creating, filling and removing ".orvanta_test" in it. Both directories exist
//   before either is probed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "error.h"

namespace orvanta::reconciler {

inline constexpr char kWritableProbeFile[] = ".orvanta_test";

struct ReconcilerConfig {
  std::string reconcile_interval = "5s";
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::size_t max_parallel_downloads = 3;
  std::string forced_shutdown_timeout = "30s";

  // ReconcilerConfig { reconcile_interval: "5s", data_dir: "/d", cache_dir: "/c",
  // max_parallel_downloads: 3, forced_shutdown_timeout: "30s" }
  std::string debug_string() const;

  // The checks above, with blocking file work on the calling thread.
  Result<void> validate() const;
  // The same on the runtime's blocking pool.
  boost::asio::awaitable<Result<void>> validate_async() const;

  // The parsed texts, for users that run after a successful validate(); a text that does not parse
  // gives the default (5 s, 30 s).
  std::chrono::nanoseconds interval() const;
  std::chrono::nanoseconds forced_timeout() const;

  friend bool operator==(const ReconcilerConfig&, const ReconcilerConfig&) = default;
};

}  // namespace orvanta::reconciler
