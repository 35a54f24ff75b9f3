/*
 * Appends bytes to a live log file and keeps older content in numbered siblings, where ".1" is the
 * newest. A write fills the live file up to its byte limit, then rotation shifts the numbered
 * chain, renames the live file to ".1", opens a fresh one and deletes the numbers beyond the
 * retention count. The descriptor and the running size are the shared state: opening sets both,
 * and writing advances the size. A rotation that fails before reopening leaves the descriptor
 * closed, so the next write opens the file again and retries.
 */
#include "utils/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

// Creates dir and its missing parents with mode 0700.
int make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // EEXIST covers "/" and parents already present. A plain file in the middle of the path passes
    // here, but the next mkdir beneath it fails with ENOTDIR.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Numbered files of a live file: number -> the file names carrying it ("x.3", "x.3.gz").
using Numbered = std::map<std::uint64_t, std::vector<std::string>>;

Numbered scan_numbered(const std::filesystem::path& dir, const std::string& base) {
  Numbered found;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return found;
  const std::string prefix = base + ".";
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.ends_with(".gz")) digits.remove_suffix(3);
    // Only the names this writer produces: a decimal number without leading zeros, from 1.
    if (digits.empty() || digits.size() > 18 || digits[0] == '0') continue;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    found[n].emplace_back(name);
  }
  ::closedir(d);
  return found;
}

// Keeps a compressed file's suffix: "x.3.gz" with n = 4 becomes "x.4.gz".
std::string renumbered(const std::string& name, const std::string& base, std::uint64_t n) {
  return base + "." + std::to_string(n) + (name.ends_with(".gz") ? ".gz" : "");
}

}  // namespace

// A limit of 0 becomes 1, because with 0 the loop in write() could never place a byte and would
// rotate forever. An open failure is dropped here since write() tries again and reports it.
RotatingFile::RotatingFile(std::filesystem::path live_path, std::uint64_t max_bytes, std::size_t max_files)
    : path_(live_path.native()), max_bytes_(max_bytes < 1 ? 1 : max_bytes), max_files_(max_files) {
  (void)open_live();
}

RotatingFile::~RotatingFile() { close_live(); }

RotatingFile::RotatingFile(RotatingFile&& other) noexcept
    : path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      max_files_(other.max_files_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

RotatingFile& RotatingFile::operator=(RotatingFile&& other) noexcept {
  if (this != &other) {
    close_live();
    path_ = std::move(other.path_);
    max_bytes_ = other.max_bytes_;
    max_files_ = other.max_files_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

void RotatingFile::close_live() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> RotatingFile::open_live() {
  close_live();
  if (int e = make_dirs(std::filesystem::path(path_).parent_path())) return OrchestratorError::io(e);
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return OrchestratorError::io(errno);
  fd_ = fd;
  struct stat st {};
  size_ = 0;
  if (::fstat(fd_, &st) == 0) {
    // Content from an earlier run counts towards the limit.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Logs may hold secrets a service prints: keep older, wider files private too.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd_, 0600);
  }
  return {};
}

Result<void> RotatingFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OrchestratorError::io(errno);
    }
    // Counted per chunk, so size_ stays right after a short write or when a later chunk fails.
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> RotatingFile::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (fd_ < 0) {
    if (auto r = open_live(); !r) return r;
  }
  // Fill the live file to exactly the limit, rotate, and go on with the rest.
  while (size_ > max_bytes_ || bytes.size() > max_bytes_ - size_) {
    // With a limit of 10, 8 bytes present and 5 to write, head is 2; after the rotation the other
    // 3 go to the new file. A file already over the limit gets head 0, which avoids unsigned
    // wrap-around. A file filled exactly is rotated only when more bytes arrive.
    std::size_t head = size_ < max_bytes_ ? static_cast<std::size_t>(max_bytes_ - size_) : 0;
    if (auto r = write_all(bytes.substr(0, head)); !r) return r;
    bytes.remove_prefix(head);
    if (auto r = rotate(); !r) return r;
  }
  return write_all(bytes);
}

Result<void> RotatingFile::rotate() {
  const std::filesystem::path live(path_);
  const std::filesystem::path dir = live.parent_path();
  const std::string base = live.filename().native();
  close_live();
  if (int e = make_dirs(dir)) return OrchestratorError::io(e);

  Numbered numbered = scan_numbered(dir, base);
  struct stat st {};
  // A live file removed behind our back has nothing left to keep: just start a new one.
  if (::lstat(path_.c_str(), &st) == 0) {
    // Shift the chain 1, 2, ... k-1 up by one, oldest first, so nothing is overwritten.
    std::uint64_t k = 1;
    while (numbered.contains(k)) ++k;
    // k is the first free number, so the shift stops at the gap. With 1, 2 and 4 present, k is 3:
    // 2 becomes 3, 1 becomes 2, and 4 stays.
    for (std::uint64_t n = k - 1; n >= 1; --n) {
      for (const auto& name : numbered[n]) {
        if (::rename((dir / name).c_str(), (dir / renumbered(name, base, n + 1)).c_str()) != 0) {
          return OrchestratorError::io(errno);
        }
      }
    }
    // Mirrors the renames in the map, so the pruning below needs no second directory scan.
    Numbered shifted;
    for (auto& [n, names] : numbered) {
      for (auto& name : names) shifted[n < k ? n + 1 : n].push_back(n < k ? renumbered(name, base, n + 1) : name);
    }
    numbered = std::move(shifted);
    if (::rename(path_.c_str(), (dir / (base + ".1")).c_str()) != 0) return OrchestratorError::io(errno);
    numbered[1].push_back(base + ".1");
  }

  // Reopened before pruning, so a failed deletion still leaves a usable live file.
  if (auto r = open_live(); !r) return r;

  // Keep the max_files smallest numbers; try every deletion, report the first failure.
  int first_error = 0;
  std::size_t kept = 0;
  for (const auto& [n, names] : numbered) {
    // Counts numbers, not files: "x.3" and "x.3.gz" use one place together. With max_files_ 0 even
    // the new ".1" is deleted.
    if (kept++ < max_files_) continue;
    for (const auto& name : names) {
      if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
    }
  }
  if (first_error) return OrchestratorError::io(first_error);
  return {};
}

}  // namespace orvanta
