// RotatingFile: the size-rotating writer behind a service's log files.
//
// Files: the live file (for example "<dir>/stdout.log") and its numbered predecessors
// "stdout.log.1" (newest) to "stdout.log.<max_files>". A write that would take the live file over
// max_bytes is split exactly at the limit: the live file is filled to max_bytes, rotated, and the
// rest continues in a fresh live file (as many rotations as the write needs), so no file ever
// grows past the limit through this writer. A size already on disk at open counts; a live file
// found larger than the limit is rotated by the first non-empty write.
//
// Rotation renames the live file to ".1" after shifting the consecutive chain ".1", ".2", ... up
// by one (a gap stops the shift), then deletes every numbered file except the max_files with the
// smallest numbers. Other files in the directory (".old", ".01", anything else) are left alone.
// The numbered files are read from the directory at each rotation, so a second writer on the same
// files, or files removed by hand, never make a rotation overwrite or miss a file.
//
// Files are opened for appending (never truncated) with mode 0600; missing directories are
// created with mode 0700. Each write goes straight to the file; nothing is buffered. One writer
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace orvanta {

class RotatingFile {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 10'485'760;
  static constexpr std::size_t kDefaultMaxFiles = 5;

  // Opens (creating when missing) the live file. Never fails: a file that cannot be opened now
  // is opened again by the next write, which reports the error if it still cannot.
  // max_bytes below 1 is taken as 1.
  explicit RotatingFile(std::filesystem::path live_path, std::uint64_t max_bytes = kDefaultMaxBytes,
                        std::size_t max_files = kDefaultMaxFiles);
  ~RotatingFile();
  RotatingFile(RotatingFile&& other) noexcept;
  RotatingFile& operator=(RotatingFile&& other) noexcept;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Stores all of bytes, or fails with an Io error (the system's text). A failed rename or
  // deletion during a rotation fails the write that caused it.
  Result<void> write(std::string_view bytes);

  std::filesystem::path path() const { return path_; }
  // Bytes in the live file as this writer counts them.
  std::uint64_t size() const { return size_; }

 private:
  Result<void> open_live();
  Result<void> rotate();
  Result<void> write_all(std::string_view bytes);
  void close_live();

  // Plain text rather than a std::filesystem::path, which keeps every component of the path in an
  // allocation of its own: a runner holds two writers per running service.
  std::string path_;
  std::uint64_t max_bytes_;
  std::size_t max_files_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace orvanta
