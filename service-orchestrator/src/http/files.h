// Serving files from a directory.
//
// Confinement: a request never reads outside the root directory. Request paths are turned into
// relative paths component by component (".." and drive-like components refused), and every
// open is resolved by the kernel beneath the root directory with symlinks followed only while
// they stay inside it (openat2 RESOLVE_BENEATH); an absolute symlink or one that climbs out
// fails the open.
//
// serve_dir answers GET and HEAD (others 405, "allow: GET,HEAD"): files with their content type,
// Last-Modified, single byte ranges (206/416), If-Modified-Since (304) and If-Unmodified-Since
// (412); a directory path ending in "/" serves its index file, one without it answers 307 to the
// same path plus "/"; precompressed "<file>.br" / "<file>.gz" siblings are served when the
// client accepts them. Missing, refused or escaping paths answer 404 with an empty body; other
// open failures 500. Bodies are streamed from the open file, never read whole.
//
// serve_dir keeps the descriptors of files it served recently (at most 64 per service) and
// reuses one only after checking, on every request, that each component of the path is still a
// real directory and the file still the same inode with the same ctime; anything else (a
// symlink on the way, a replacement, chmod, removal) goes through the confined open again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace orvanta::http {

// A directory held open for confined lookups beneath it.
class RootDir {
 public:
  // Opens the path (links followed); a missing root gives a RootDir whose opens all fail ENOENT.
  explicit RootDir(const std::filesystem::path& root);
  ~RootDir();
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  // Opens `relative` ("a/b.txt"; "" is the root itself) beneath the root, read-only,
  // non-blocking and close-on-exec. Returns the descriptor, or -errno (EXDEV/ELOOP when the
  // path would leave the root).
  int open(const std::string& relative) const;
  const std::filesystem::path& path() const { return path_; }
  // The directory descriptor (O_PATH), -1 when the root is missing.
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  std::string real_;  // resolved root, for the check where openat2 is unavailable
  int fd_ = -1;
};

// Decodes %XX escapes; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view s);

// The relative file path for a request path: leading "/" removed, percent-decoded, split at
// "/" and "\", "." and empty components skipped; nullopt for "..", a component with ":" (drive
// or device prefix) or NUL, or an undecodable path.
std::optional<std::string> request_path_to_relative(std::string_view request_path);

// Content type by file-name extension (any letter case); "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view file_name);

struct ServeDirOptions {
  std::filesystem::path root;
  std::string index_file = "index.html";
  bool precompressed_br = true;
  bool precompressed_gzip = true;
};

Handler serve_dir(ServeDirOptions options);
// The same service as a synchronous handler (it never suspends).
SyncHandler serve_dir_sync(ServeDirOptions options);

}  // namespace orvanta::http
