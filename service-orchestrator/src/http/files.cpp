/*
 * Answers GET and HEAD requests with files from one directory tree. A request path is
 * percent-decoded and split into a clean relative path, which is opened confined to the root or
 * taken from a small cache of open descriptors; the answer then comes from file metadata, request
 * headers and a byte range of the descriptor. Directories lead to a redirect or to their index
 * file, and precompressed siblings are tried before the plain file. Failures travel as errno
 * values until the handler turns them into 404 or 500. One service object is shared by all copies
 * of a handler, so its methods are const and the locked cache shards are its only changing state.
 */
#include "http/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "http/compression.h"

namespace orvanta::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Extensions are stored in lower case without the dot, because the lookup lower-cases the name
// before comparing. The array size must match the number of rows: a spare row would hold an empty
// extension.
constexpr std::array<TypeEntry, 39> kTypes = {{
    {"html", kHtml},
    {"htm", kHtml},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"toml", "application/toml"},
}};

// Returns -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds each code point from its lead byte and continuation bytes, then checks its range. For E2
// 82 AC the value goes 0x2, 0x82, 0x20AC, which is above the three-byte minimum 0x800 and passes.
// A zero byte counts as valid here; request_path_to_relative rejects it.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Errors the client sees as 404: a missing name, a denied one, or one that leads outside the root
// (EXDEV). Any other error becomes 500.
bool not_found_errno(int e) {
  return e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM || e == EXDEV || e == ELOOP || e == ENAMETOOLONG ||
         e == ENXIO || e == EISDIR;
}

// A resolved range: parse_range fills it only for Single, with length at least 1 and the end
// inside the file.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t length;
};

// Ignore leads to a normal 200 with the whole file, Unsatisfiable to 416, and Single to 206.
enum class RangeResult { Ignore, Unsatisfiable, Single };

// One "bytes=" range against a representation of `size` bytes. Several ranges or an unreadable
// header are ignored (the whole file is sent, as HTTP allows).
RangeResult parse_range(std::string_view h, std::uint64_t size, ByteRange& out) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  if (h.size() < 6 || !iequals(h.substr(0, 6), "bytes=")) return RangeResult::Ignore;
  std::string_view ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::Ignore;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::Ignore;
  std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  // The whole text must be digits: from_chars rejects a sign for unsigned values, the end check
  // rejects trailing characters, and a number too large for 64 bits fails as well.
  auto number = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t first, last;
  // A suffix range asks for the last bytes: "bytes=-200" of 1000 gives first 800, length 200. A
  // suffix longer than the file is cut to the whole file, which keeps the subtraction from
  // wrapping.
  if (a.empty()) {
    std::uint64_t suffix;
    if (!number(b, suffix)) return RangeResult::Ignore;
    if (suffix == 0 || size == 0) return RangeResult::Unsatisfiable;
    suffix = std::min(suffix, size);
    out = {size - suffix, suffix};
    return RangeResult::Single;
  }
  if (!number(a, first)) return RangeResult::Ignore;
  if (b.empty()) {
    // An empty file has no last byte, and size - 1 would wrap. The 0 is only a placeholder, since
    // the check of first against size then reports Unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else {
    // A reversed range is ignored, not refused. This has to be tested before last is cut to the
    // file's end, or "bytes=1500-1600" of 1000 would look reversed instead of unsatisfiable.
    if (!number(b, last) || last < first) return RangeResult::Ignore;
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) return RangeResult::Unsatisfiable;
  // With 1000 bytes, "bytes=900-2000" has last cut to 999 and yields first 900, length 100.
  out = {first, last - first + 1};
  return RangeResult::Single;
}

// The redirect target for a directory named without its trailing "/". A leading "//" or "/\"
// would make the Location point at another host, so leading separators collapse to one "/".
std::string directory_location(const Request& req) {
  std::string_view p = req.original_path;
  std::size_t lead = 0;
  while (lead < p.size() && (p[lead] == '/' || p[lead] == '\\')) ++lead;
  // A path "//docs" has lead 2 and becomes "/docs", then "/docs/" below; a path with one leading
  // separator is kept as it is.
  std::string loc = lead > 1 ? "/" + std::string(p.substr(lead)) : std::string(p);
  loc += '/';
  if (req.query) {
    loc += '?';
    loc += *req.query;
  }
  return loc;
}

// Last-Modified text of a modification time; the last one is kept per thread, as most answers
// in a row are for the same few files.
const std::string& last_modified_text(std::time_t mtime) {
  thread_local std::time_t cached_time = 0;
  thread_local std::string cached;
  // The empty test covers a thread's first call, when cached_time is 0 and would otherwise match a
  // file whose time really is 0. The returned reference changes its text at the next call on this
  // thread with another time.
  if (cached.empty() || cached_time != mtime) {
    cached = format_http_date(mtime);
    cached_time = mtime;
  }
  return cached;
}

// An open file with its metadata. On a cache hit the metadata comes from the fresh check of the
// path, not from the time the file was opened.
struct Opened {
  std::shared_ptr<File> file;
  struct stat st;
};

// Descriptors of files served recently, so that a file asked for again costs one lstat per
// path component instead of open, fstat and close. An entry is used only while every
// component of its path is still a real directory (no symlink) beneath the root and the last
// one is still the same file, unchanged in its inode metadata (device, inode, ctime: a
// replacement, chmod, rename or write all change them); otherwise the file is opened afresh
// with the confined open. Paths deeper than kMaxDepth are not kept, as checking them would cost
// as much as opening them.
//
// The cache is split in shards, one per server thread (threads take turns), each with its own
// lock and its own descriptors, so that threads serving the same file never contend. At most
// kShards * kShardCapacity descriptors are held.
class FileCache {
 public:
  static constexpr std::size_t kShards = 4;
  static constexpr std::size_t kShardCapacity = 16;
  static constexpr std::size_t kMaxDepth = 2;

  // Counts separators: "css/app.css" has one and is kept, "a/b/c.css" has two and is not. The
  // empty path, the root itself, is excluded too.
  static bool cacheable(const std::string& rel) {
    return !rel.empty() && static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) < kMaxDepth;
  }

  std::optional<Opened> find(int root_fd, const std::string& rel) const {
    Shard& shard = mine();
    std::shared_ptr<File> file;
    dev_t dev;
    ino_t ino;
    timespec ctime;
    {
      // The entry is copied out under the lock so that the file-system calls below run without it.
      // The shared pointer keeps the File alive even if the entry is replaced or cleared
      // meanwhile.
      std::lock_guard lock(shard.mutex);
      auto it = shard.entries.find(rel);
      if (it == shard.entries.end()) return std::nullopt;
      file = it->second.file;
      dev = it->second.dev;
      ino = it->second.ino;
      ctime = it->second.ctime;
    }
    struct stat st;
    // Checks each parent in turn: for "css/app.css" it looks at "css". AT_SYMLINK_NOFOLLOW covers
    // only the last component of a path, so a symlinked parent would go unnoticed without this
    // loop.
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      if (::fstatat(root_fd, std::string(rel, 0, slash).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return std::nullopt;
      }
    }
    if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev ||
        st.st_ino != ino || st.st_ctim.tv_sec != ctime.tv_sec || st.st_ctim.tv_nsec != ctime.tv_nsec) {
      // The outdated entry stays in place; the caller opens the file afresh and store overwrites
      // it under the same name.
      return std::nullopt;
    }
    return Opened{std::move(file), st};
  }

  void store(const std::string& rel, const Opened& o) const {
    Shard& shard = mine();
    std::lock_guard lock(shard.mutex);
    // A full shard is emptied as a whole instead of tracking use: the 17th distinct name drops the
    // 16 before it and is then stored alone. A name already present is just overwritten, so
    // refreshing a changed file costs the others nothing.
    if (shard.entries.size() >= kShardCapacity && !shard.entries.count(rel)) shard.entries.clear();
    shard.entries[rel] = Entry{o.file, o.st.st_dev, o.st.st_ino, o.st.st_ctim};
  }

  // Lets go of every descriptor (when the process runs short of them).
  void clear() const {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      shard.entries.clear();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<File> file;
    dev_t dev;
    ino_t ino;
    timespec ctime;
  };
  // The alignment puts shards on separate 64-byte blocks, so locking one does not disturb a
  // neighbour's cache line.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };

  // A thread takes its slot number on its first call and keeps it. The fifth thread gets slot 4
  // and so shares shard 0 with the first, which is why each shard still needs its lock. Relaxed
  // order is enough, as only distinct numbers matter.
  Shard& mine() const {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return shards_[slot % kShards];
  }

  // Mutable because lookups and stores happen inside the const request path; each access to the
  // entries holds that shard's mutex.
  mutable std::array<Shard, kShards> shards_;
};

// Turns a request into a response for one root. It is used through a pointer to const, possibly by
// several threads at once, so any new state here must be synchronised like the cache.
class DirService {
 public:
  explicit DirService(ServeDirOptions o) : options_(std::move(o)), root_(options_.root) {}

  Response handle(const Request& req) const {
    if (req.method != Method::Get && req.method != Method::Head) {
      Response r(405);
      r.headers.add("allow", "GET,HEAD");
      return r;
    }
    // An empty result is valid and means the root directory; only a missing value means the path
    // was refused.
    auto rel = request_path_to_relative(req.path);
    if (!rel) return Response(404);

    int err = 0;
    auto opened = open_file(*rel, err);
    if (!opened) {
      if (err == ENOENT) {
        // Only a precompressed sibling may exist.
        if (auto r = serve_precompressed(req, *rel, nullptr)) return std::move(*r);
      }
      return Response(not_found_errno(err) ? 404 : 500);
    }
    if (S_ISDIR(opened->st.st_mode)) {
      // The relative path has lost its trailing slash, so the request path has to be asked.
      // Without the redirect, a browser would resolve relative links in the index page against the
      // parent directory.
      if (req.path.empty() || req.path.back() != '/') {
        Response r(307);
        r.headers.add("location", directory_location(req));
        return r;
      }
      *rel = rel->empty() ? options_.index_file : *rel + "/" + options_.index_file;
      // For the root the index name stands alone, because a leading "/" would make the path
      // absolute and the confined open would refuse it. The err value is set again if this open
      // fails.
      opened = open_file(*rel, err);
      if (!opened) return Response(not_found_errno(err) ? 404 : 500);
    }
    // Catches an index that is itself a directory, as well as FIFOs and devices, whose size would
    // not describe a body.
    if (!S_ISREG(opened->st.st_mode)) return Response(404);
    if (auto r = serve_precompressed(req, *rel, &*opened)) return std::move(*r);
    return serve_file(req, *opened, content_type_for(*rel), Encoding::Identity);
  }

 private:
  // Sets err only on failure, so it means nothing when a value is returned. Directories are never
  // stored, because find accepts regular files only.
  std::optional<Opened> open_file(const std::string& rel, int& err) const {
    const bool cacheable = FileCache::cacheable(rel);
    if (cacheable) {
      if (auto hit = cache_.find(root_.fd(), rel)) return hit;
    }
    auto opened = open_uncached(rel, err);
    if (cacheable && opened && S_ISREG(opened->st.st_mode)) cache_.store(rel, *opened);
    return opened;
  }

  std::optional<Opened> open_uncached(const std::string& rel, int& err) const {
    int fd = root_.open(rel);
    // The process or system is out of descriptors. Dropping the cached ones may free some, so the
    // open is tried once more; files still being sent stay open through their own shared pointers.
    if (fd == -EMFILE || fd == -ENFILE) {
      cache_.clear();
      fd = root_.open(rel);
    }
    if (fd < 0) {
      err = -fd;
      return std::nullopt;
    }
    // The File takes over the descriptor before fstat runs, so the failure path below needs no
    // close of its own.
    Opened o{std::make_shared<File>(fd), {}};
    if (::fstat(fd, &o.st) != 0) {
      err = errno;
      return std::nullopt;
    }
    return o;
  }

  // Serves "<rel>.br" or "<rel>.gz" when the client prefers it and it exists. `plain` is the
  // plain file when it exists (nullptr otherwise).
  std::optional<Response> serve_precompressed(const Request& req, const std::string& rel, const Opened* plain) const {
    if (!options_.precompressed_br && !options_.precompressed_gzip) return std::nullopt;
    if (plain && !S_ISREG(plain->st.st_mode)) return std::nullopt;
    for (Encoding e : accepted_encodings(req.headers)) {
      // The codings come in order of preference, so reaching Identity means the client ranks the
      // plain file above whatever is left.
      if (e == Encoding::Identity) break;
      if ((e == Encoding::Brotli && !options_.precompressed_br) || (e == Encoding::Gzip && !options_.precompressed_gzip)) {
        continue;
      }
      int err = 0;
      auto variant = open_file(rel + (e == Encoding::Brotli ? ".br" : ".gz"), err);
      if (variant && S_ISREG(variant->st.st_mode)) {
        // The type comes from the plain name: "app.js.gz" is sent as JavaScript with a gzip
        // coding, not as an archive. Size, dates and ranges are those of the compressed file.
        return serve_file(req, *variant, content_type_for(rel), e);
      }
    }
    return std::nullopt;
  }

  static Response serve_file(const Request& req, const Opened& f, std::string_view content_type, Encoding encoding) {
    const auto size = static_cast<std::uint64_t>(f.st.st_size);
    // Whole seconds only, as HTTP dates carry no fractions; with the fraction kept, a file could
    // seem newer than its own Last-Modified.
    const std::time_t mtime = f.st.st_mtim.tv_sec;
    Response r(200);
    r.headers.reserve(8);
    r.headers.add("content-type", std::string(content_type));
    r.headers.add("last-modified", last_modified_text(mtime));
    if (encoding != Encoding::Identity) {
      r.headers.add("content-encoding", std::string(encoding_token(encoding)));
      r.headers.add("vary", "accept-encoding");
    }

    // Preconditions in the order HTTP evaluates them.
    if (const auto* h = req.headers.find("if-unmodified-since")) {
      if (auto t = parse_http_date(*h); t && mtime > *t) {
        r.status = 412;
        return r;
      }
    }
    // If-None-Match takes precedence in HTTP, so its mere presence switches the date check off.
    if (!req.headers.contains("if-none-match")) {
      if (const auto* h = req.headers.find("if-modified-since")) {
        if (auto t = parse_http_date(*h); t && mtime <= *t) {
          r.status = 304;
          return r;
        }
      }
    }

    r.headers.add("accept-ranges", "bytes");
    if (const auto* range = req.headers.find("range")) {
      bool honour = true;
      if (const auto* if_range = req.headers.find("if-range")) {
        auto t = parse_http_date(*if_range);
        // Only an exact match allows a partial answer, since the client will join the bytes to
        // what it already has. A value that does not parse as a date gives the whole file.
        honour = t && *t == mtime;
      }
      ByteRange br{};
      switch (honour ? parse_range(*range, size, br) : RangeResult::Ignore) {
        case RangeResult::Unsatisfiable:
          r.status = 416;
          r.headers.add("content-range", "bytes */" + std::to_string(size));
          return r;
        case RangeResult::Single:
          r.status = 206;
          // The header names the last byte inclusively: first 900 and length 100 of 1000 give
          // "bytes 900-999/1000". The length is never 0 here, so the subtraction cannot wrap.
          r.headers.add("content-range", "bytes " + std::to_string(br.first) + "-" +
                                             std::to_string(br.first + br.length - 1) + "/" + std::to_string(size));
          r.body = FileRange{f.file, br.first, br.length};
          return r;
        case RangeResult::Ignore:
          break;
      }
    }
    r.body = FileRange{f.file, 0, size};
    return r;
  }

  // The order of the members matters: root_ is built from options_.root, so options_ must be
  // declared first.
  ServeDirOptions options_;
  RootDir root_;
  FileCache cache_;
};

}  // namespace

// A root that cannot be opened does not throw; fd_ stays negative and each later open reports
// ENOENT. O_PATH gives a handle that serves only as a starting point for lookups. The resolved
// path is needed just for the fallback in open.
RootDir::RootDir(const std::filesystem::path& root) : path_(root) {
  fd_ = ::open(root.c_str(), O_PATH | O_CLOEXEC);
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    real_ = real;
    std::free(real);
  }
}

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns a descriptor the caller must close, or a negative errno value.
int RootDir::open(const std::string& relative) const {
  if (fd_ < 0) return -ENOENT;
  const char* rel = relative.empty() ? "." : relative.c_str();
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, which would hang the thread
  // before the file type can be checked. O_NOCTTY stops a terminal device from becoming the
  // controlling one.
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // RESOLVE_BENEATH makes the kernel refuse any step outside the root, through ".." or a symlink,
  // with EXDEV; symlinks that stay inside still work.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, fd_, rel, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -errno;

  // Kernels without openat2: open, then check where the descriptor really points.
  int f = ::openat(fd_, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f < 0) return -errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", f);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  // readlink does not terminate its result, so the length must come from n; a failed call gives an
  // empty view.
  std::string_view t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  bool inside = !real_.empty() && n > 0 &&
                (t == real_ || (t.size() > real_.size() && t.substr(0, real_.size()) == real_ &&
                                (real_.back() == '/' || t[real_.size()] == '/')));
  // A prefix match alone would let root "/srv/www" accept "/srv/www2/x", hence the separator test
  // above; a root of "/" already ends in one. If either path is unknown, the file is refused.
  if (!inside) {
    ::close(f);
    return -EXDEV;
  }
  return f;
}

std::optional<std::string> percent_decode_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t pct = s.find('%', i);
    // Without a further "%", pct is npos and the huge count is cut to the rest of the text.
    out.append(s.substr(i, pct - i));
    if (pct == std::string_view::npos) break;
    // Two digits must follow: "%4" at the end fails, while "%41" just fits and gives "A".
    if (pct + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[pct + 1]), lo = hex_value(s[pct + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  // Checked only after decoding, as one character may span several escapes: "%C3%A9" is a single
  // letter.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Decoding comes before splitting, so "%2F" separates components and "%2e%2e" is seen as "..". It
// happens just once: "%252e" stays the literal text "%2e". As an example, "//a/./b//c" gives
// "a/b/c".
std::optional<std::string> request_path_to_relative(std::string_view request_path) {
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  auto decoded = percent_decode_utf8(request_path);
  if (!decoded) return std::nullopt;
  std::string rel;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto sep = std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '\\'; });
    std::string_view comp(rest.data(), static_cast<std::size_t>(sep - rest.begin()));
    rest = sep == rest.end() ? std::string_view() : rest.substr(comp.size() + 1);
    if (comp.empty() || comp == ".") continue;
    // A ".." is refused even where it would stay inside the root. A zero byte would end the C
    // string passed to the kernel early, so the file opened would differ from the name used for
    // its content type.
    if (comp == ".." || comp.find(':') != std::string_view::npos || comp.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!rel.empty()) rel += '/';
    rel += comp;
  }
  return rel;
}

std::string_view content_type_for(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  // A dot at the start marks a hidden file, not an extension, so ".css" gets the default type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  // Lower-cased once, then compared byte for byte; no known extension is longer than this.
  char low[12];
  // This must stay ahead of the copy, which would otherwise write past the buffer. The longest
  // known extension, "webmanifest", has 11 characters.
  if (ext.size() > sizeof low) return "application/octet-stream";
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const std::string_view lowered(low, ext.size());
  for (const auto& t : kTypes) {
    // The size test also protects the first-character test: a name ending in a dot has an empty
    // extension, which matches no row and is never indexed.
    if (t.ext.size() == lowered.size() && t.ext[0] == lowered[0] && t.ext == lowered) return t.type;
  }
  return "application/octet-stream";
}

Handler serve_dir(ServeDirOptions options) { return to_handler(serve_dir_sync(std::move(options))); }

SyncHandler serve_dir_sync(ServeDirOptions options) {
  // Copies of the returned handler share this one service, and with it the root descriptor and the
  // file cache, until the last copy is gone.
  auto service = std::make_shared<const DirService>(std::move(options));
  return [service](Request& req) { return service->handle(req); };
}

}  // namespace orvanta::http
