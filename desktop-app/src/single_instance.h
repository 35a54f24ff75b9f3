// One running copy per user session: the first copy holds a lock file and listens on a Unix
// socket beside it (in the user's runtime directory); a later copy finds the lock taken, tells
// the first through the socket and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace orvanta::desktop {

class SingleInstance {
 public:
  // Takes the guard `<dir>/<name>.lock` (and its socket `<dir>/<name>.sock`). When another copy
  // holds it, that copy is told (best effort) and the result says so (primary() is false).
  static Result<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& dir,
                                                                      const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0; }
  // Main thread: `on_second_instance` runs on the main loop whenever a later copy starts.
  void listen(std::function<void()> on_second_instance);
  // Accepts every pending notification; returns how many there were (used by listen; tests).
  int drain();
  // Releases the guard (before the program replaces itself).
  void release();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  std::function<void()> on_second_;
};

}  // namespace orvanta::desktop
