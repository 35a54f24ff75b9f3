#include "utils/archive.h"

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "utils/downloader.h"
#include "utils/logging.h"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvanta::utils::archive";
constexpr zip_int32_t kZipMethodZstd = 93;
constexpr std::size_t kReadBlock = 64 * 1024;

spdlog::logger& log() { return logging::logger(kLogTarget); }

std::string extract_prefix(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::TarGz: return "Failed to extract tar.gz: ";
    case ArchiveKind::Tar: return "Failed to extract tar: ";
    case ArchiveKind::Zip: return "Failed to extract zip: ";
  }
  return {};
}

struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

// A directory that is removed with its contents unless released.
class TempDir {
 public:
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  int create(const fs::path& parent, const char* stem) {
    std::string pattern = (parent / stem).native() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return errno;
    path_ = pattern;
    return 0;
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join_path(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

enum class Verdict { Keep, Skip, Refuse };

struct Placement {
  Verdict verdict = Verdict::Keep;
  std::string path;    // relative to the extraction root, normalised
  std::string reason;  // why the entry is skipped or refused
};

// An entry that would leave the directory is skipped in a tar archive (the unpack goes on)
// and refused in a zip archive (the extraction fails).
Placement outside(ArchiveKind kind, std::string reason) {
  return {kind == ArchiveKind::Zip ? Verdict::Refuse : Verdict::Skip, {}, std::move(reason)};
}

Placement place_name(ArchiveKind kind, std::string_view name) {
  if (kind == ArchiveKind::Zip && !name.empty() && name.front() == '/') {
    return outside(kind, fmt::format("entry '{}' has an absolute path", name));
  }
  auto parts = split_path(name);
  for (auto part : parts) {
    if (part == "..") return outside(kind, fmt::format("entry '{}' leaves the target directory", name));
  }
  if (parts.empty()) return {Verdict::Skip, {}, "entry names the target directory itself"};
  return {Verdict::Keep, join_path(parts), {}};
}

// A symbolic link stays inside when its target is relative and its leading ".." components
// climb no higher than the root. A ".." after a named component is refused outright: the named
// component may itself be a link, which makes the lexical reading wrong.
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto depth = static_cast<long>(split_path(entry_path).size()) - 1;
  bool named = false;
  for (auto part : split_path(target)) {
    if (part != "..") {
      named = true;
    } else if (named || --depth < 0) {
      return false;
    }
  }
  return true;
}

bool is_special_file(mode_t type) { return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK; }

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZstdDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

std::string zip_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown error";
}

// libarchive converts entry names between the archive's charset and the thread's locale; in the
// C locale any non-ASCII UTF-8 name fails. Extraction therefore runs with a UTF-8 character
// type, so names reach the disk as the bytes the archive holds.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = [] {
      locale_t base = duplocale(LC_GLOBAL_LOCALE);
      locale_t made = base ? newlocale(LC_CTYPE_MASK, "C.UTF-8", base) : static_cast<locale_t>(0);
      if (!made && base) freelocale(base);
      return made;
    }();
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Copies one archive's entries to disk by the rules of the header. Entry paths reach the writer
// as `prefix` + the checked relative path: the prefix is empty when the thread's own working
// directory is the staging root, else the root's canonical path and "/".
class Unpacker {
 public:
  Unpacker(ArchiveKind kind, std::string prefix, const ExtractLimits& limits, std::stop_token stop)
      : kind_(kind), prefix_(std::move(prefix)), limits_(limits), stop_(std::move(stop)) {}

  // Entries of a zip archive stored with Zstandard are decoded from libzip's raw data. The file
  // type of an entry is read from its Unix attributes as stored: libarchive turns a FIFO into a
  // regular file, which would put a file where the archive meant none.
  void use_zip(zip_t* zip) {
    zip_ = zip;
    zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &st) != 0 || !st.name) continue;
      if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kZipMethodZstd) zstd_entries_.emplace(st.name, index);
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
          is_special_file(static_cast<mode_t>((attributes >> 16) & AE_IFMT))) {
        special_entries_.emplace(st.name);
      }
    }
  }

  // Returns the cause of a failure, or nothing.
  std::optional<std::string> run(archive* reader) {
    writer_.reset(archive_write_disk_new());
    if (!writer_) return "out of memory";
    // No ARCHIVE_EXTRACT_PERM (so set-uid, set-gid and sticky bits are dropped), no owners,
    // ACLs, extended attributes or file flags. After our own checks libarchive still refuses
    // ".." and any write through a symbolic link, and absolute paths unless we made them.
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (prefix_.empty()) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
    archive_write_disk_set_options(writer_.get(), flags);
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(reader, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return archive_text(reader);
      if (stop_.stop_requested()) return cancelled();
      if (++entries_ > limits_.max_entries) return fmt::format("archive holds more than {} entries", limits_.max_entries);
      if (auto failure = unpack_entry(reader, entry)) return failure;
    }
    // Directory permissions and times are applied here, after all entries.
    if (archive_write_close(writer_.get()) != ARCHIVE_OK) return writer_text();
    return std::nullopt;
  }

 private:
  std::optional<std::string> unpack_entry(archive* reader, archive_entry* entry) {
    // A name that the thread's locale cannot represent is only available in its UTF-8 form.
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) raw_name = archive_entry_pathname_utf8(entry);
    if (!raw_name) return std::string("entry without a name");
    const std::string name(raw_name);
    const auto type = archive_entry_filetype(entry);
    if (is_special_file(type) || special_entries_.contains(name)) {
      return skip(name, "devices, FIFOs and sockets are not unpacked");
    }

    Placement place = place_name(kind_, name);
    if (place.verdict == Verdict::Skip) return skip(name, place.reason);
    if (place.verdict == Verdict::Refuse) return place.reason;

    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink) hardlink = archive_entry_hardlink_utf8(entry);
    if (hardlink) {
      Placement target = place_name(kind_, hardlink);
      if (target.verdict == Verdict::Skip) return skip(name, "hard link " + target.reason);
      if (target.verdict == Verdict::Refuse) return "hard link " + target.reason;
      // Linking to a symbolic link would copy the link to a place where its target means
      // something else.
      struct stat st;
      std::string full_target = prefix_ + target.path;
      if (::lstat(full_target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fmt::format("hard link '{}' does not name a regular file unpacked earlier ('{}')", name, hardlink);
      }
      archive_entry_set_hardlink(entry, full_target.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target) target = archive_entry_symlink_utf8(entry);
      if (target) archive_entry_set_symlink(entry, target);
      if (!target || !link_stays_inside(place.path, target)) {
        Placement refused = outside(kind_, fmt::format("symbolic link '{}' points outside the target directory ('{}')", name,
                                                       target ? target : ""));
        if (refused.verdict == Verdict::Skip) return skip(name, refused.reason);
        return refused.reason;
      }
    }

    std::string full = prefix_ + place.path;
    archive_entry_set_pathname(entry, full.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits_.max_total_bytes - total_bytes_) {
      return too_large();
    }

    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) return writer_text();
    auto zstd = type == AE_IFREG && !hardlink ? zstd_entries_.find(name) : zstd_entries_.end();
    std::optional<std::string> failure;
    if (zstd != zstd_entries_.end()) {
      failure = copy_zstd_entry(zstd->second, name);
    } else if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0) {
      // An entry recorded as empty has no data to decode (as in bsdtar): libarchive's LZMA
      // decoder fails on the end marker alone.
      failure = copy_data(reader);
    }
    if (failure) return failure;
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) return writer_text();
    return std::nullopt;
  }

  std::optional<std::string> copy_data(archive* reader) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return std::nullopt;
      if (r < ARCHIVE_WARN) return archive_text(reader);
      if (stop_.stop_requested()) return cancelled();
      if (size > limits_.max_total_bytes - total_bytes_) return too_large();
      total_bytes_ += size;
      if (archive_write_data_block(writer_.get(), block, size, offset) < ARCHIVE_WARN) return writer_text();
    }
  }

  // libarchive's own Zstandard decoding of zip entries reports highly compressed data as
  // truncated, so these entries are read raw through libzip and decoded here.
  std::optional<std::string> copy_zstd_entry(zip_uint64_t index, const std::string& name) {
    zip_stat_t st;
    if (zip_stat_index(zip_, index, 0, &st) != 0) return zip_text(zip_get_error(zip_));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fmt::format("entry '{}' is encrypted", name);
    }
    std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(zip_, index, ZIP_FL_COMPRESSED));
    if (!file) return zip_text(zip_get_error(zip_));
    std::unique_ptr<ZSTD_DCtx, ZstdDeleter> decoder(ZSTD_createDCtx());
    if (!decoder) return std::string("out of memory");

    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> out(std::max<std::size_t>(ZSTD_DStreamOutSize(), 256 * 1024));
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t produced = 0;
    std::size_t last = 0;  // 0 when the last frame begun has been decoded and flushed completely
    bool any_input = false;
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
      if (n < 0) return zip_text(zip_file_get_error(file.get()));
      if (n == 0) break;
      any_input = true;
      ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
      // A full output buffer may mean more output is held in the decoder.
      for (bool full = true; input.pos < input.size || (full && last != 0);) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        last = ZSTD_decompressStream(decoder.get(), &output, &input);
        if (ZSTD_isError(last)) return fmt::format("entry '{}': {}", name, ZSTD_getErrorName(last));
        full = output.pos == output.size;
        if (output.pos == 0) continue;
        if (output.pos > limits_.max_total_bytes - total_bytes_) return too_large();
        total_bytes_ += output.pos;
        produced += output.pos;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(output.pos));
        if (archive_write_data(writer_.get(), out.data(), output.pos) < 0) return writer_text();
      }
    }
    if (!any_input && st.size != 0) return fmt::format("entry '{}': no compressed data", name);
    if (any_input && last != 0) return fmt::format("entry '{}': truncated Zstandard data", name);
    if ((st.valid & ZIP_STAT_SIZE) && produced != st.size) {
      return fmt::format("entry '{}': size {} differs from the recorded {}", name, produced, st.size);
    }
    if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) return fmt::format("entry '{}': CRC-32 mismatch", name);
    return std::nullopt;
  }

  std::optional<std::string> skip(const std::string& name, const std::string& reason) {
    log().debug("Skipped archive entry '{}': {}", name, reason);
    return std::nullopt;
  }

  static std::string cancelled() { return "the extraction was cancelled"; }

  std::string too_large() const { return fmt::format("archive unpacks to more than {} bytes", limits_.max_total_bytes); }

  // The writer's messages name the paths it was given; show them relative to the root.
  std::string writer_text() {
    std::string text = archive_text(writer_.get());
    if (prefix_.empty()) return text;
    for (auto at = text.find(prefix_); at != std::string::npos; at = text.find(prefix_, at)) text.erase(at, prefix_.size());
    return text;
  }

  ArchiveKind kind_;
  std::string prefix_;
  ExtractLimits limits_;
  std::stop_token stop_;
  std::unique_ptr<archive, WriteDeleter> writer_;
  zip_t* zip_ = nullptr;
  std::unordered_map<std::string, zip_uint64_t> zstd_entries_;
  std::unordered_set<std::string> special_entries_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// Unpacks with the reader for the archive's kind: the format is that of the name, whatever the
// content suggests. Returns the full failure text, or nothing.
// `zip_fd` is a second descriptor of a zip archive (taken over), else -1.
std::optional<std::string> unpack(ArchiveKind kind, int fd, int zip_fd, const std::string& prefix, const ExtractLimits& limits,
                                  const std::stop_token& stop) {
  Utf8Names names;
  Unpacker unpacker(kind, prefix, limits, stop);
  std::unique_ptr<zip_t, ZipDeleter> zip;
  std::string zip_failure;
  if (kind == ArchiveKind::Zip) {
    // libzip only serves the Zstandard entries; when it cannot read the archive, libarchive
    // alone may still be able to.
    int code = ZIP_ER_OPEN;
    if (zip_fd >= 0) {
      zip.reset(zip_fdopen(zip_fd, ZIP_RDONLY, &code));  // takes the descriptor on success only
      if (!zip) ::close(zip_fd);
    }
    if (zip) {
      unpacker.use_zip(zip.get());
    } else {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      zip_failure = zip_text(&error);
      zip_error_fini(&error);
    }
  }

  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  if (!reader) return extract_prefix(kind) + "out of memory";
  switch (kind) {
    case ArchiveKind::TarGz:
      archive_read_support_filter_gzip(reader.get());
      [[fallthrough]];
    case ArchiveKind::Tar:
      archive_read_support_format_tar(reader.get());
      archive_read_support_format_empty(reader.get());
      break;
    case ArchiveKind::Zip:
      archive_read_support_format_zip(reader.get());
      break;
  }
  if (kind == ArchiveKind::TarGz) {
    unsigned char magic[2] = {};
    if (::pread(fd, magic, sizeof magic, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return extract_prefix(kind) + "not in gzip format";
    }
  }
  if (archive_read_open_fd(reader.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (kind == ArchiveKind::Zip) return "Failed to open zip: " + (zip_failure.empty() ? archive_text(reader.get()) : zip_failure);
    return extract_prefix(kind) + archive_text(reader.get());
  }
  if (auto failure = unpacker.run(reader.get())) return extract_prefix(kind) + *failure;
  return std::nullopt;
}

// Unpacks on a thread of its own whose working directory (unshared from the process) is the
// staging root, so that the writer gets short relative paths: libarchive checks every
// component of a path for links, and long absolute paths made that check the main cost. The
// thread's umask is its own too, so libarchive's reading of the umask cannot disturb other
// threads. Where unsharing is not allowed, the paths are absolute instead.
std::optional<std::string> unpack_in_root(ArchiveKind kind, int fd, int zip_fd, const std::string& root,
                                          const ExtractLimits& limits, const std::stop_token& stop) {
  FdGuard root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::optional<std::string> failure;
  bool ran = false;
  if (root_fd.fd >= 0) {
    std::thread worker([&] {
      if (::unshare(CLONE_FS) != 0 || ::fchdir(root_fd.fd) != 0) return;
      ran = true;
      try {
        failure = unpack(kind, fd, zip_fd, "", limits, stop);
      } catch (const std::exception& e) {
        failure = extract_prefix(kind) + e.what();
      }
    });
    worker.join();
  }
  if (!ran) failure = unpack(kind, fd, zip_fd, root + "/", limits, stop);
  return failure;
}

// Moves the finished directory to its name, replacing what is there.
int put_in_place(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) return errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(from, ec);  // now the old contents
    return 0;
  }
  // A file system without exchange: move the old contents aside first.
  TempDir old;
  if (int err = old.create(to.parent_path(), ".replaced")) return err;
  const fs::path aside = old.path() / "old";
  if (::rename(to.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::rename(aside.c_str(), to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::optional<ArchiveKind> archive_kind_for(std::string_view file_name) {
  if (file_name.ends_with(".tar.gz") || file_name.ends_with(".tgz")) return ArchiveKind::TarGz;
  if (file_name.ends_with(".tar")) return ArchiveKind::Tar;
  if (file_name.ends_with(".zip")) return ArchiveKind::Zip;
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" sequences become their byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<fs::path, std::string> archive_file_name(std::string_view source) {
  std::optional<std::string> path = http_url_path(source);
  const std::string_view segment = last_segment(path ? std::string_view(*path) : source);
  std::string name = path ? percent_decoded(segment) : std::string(segment);
  if (name.empty()) return fs::path("archive.tar.gz");
  // Decoding may have made a name that is no single file of the artifact directory.
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return fmt::format("Invalid archive file name in source: '{}'", segment);
  }
  return fs::path(std::move(name));
}

bool is_local_source(std::string_view source) { return !source.empty() && source.front() == '/'; }

Result<fs::path, std::string> archive_path_for(const fs::path& artifact_dir, std::string_view source) {
  if (is_local_source(source)) return fs::path(source);
  auto name = archive_file_name(source);
  if (!name) return std::move(name).error();
  return artifact_dir / *name;
}

Result<void, std::string> extract_archive(const fs::path& archive_path, const fs::path& extracted_dir,
                                          const ExtractLimits& limits, std::stop_token stop) {
  const std::string create_failed = "Failed to create extraction directory: ";
  fs::path parent = extracted_dir.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return create_failed + os_error_text(ec.value());
  TempDir staging;
  if (int err = staging.create(parent, ".extracting")) return create_failed + os_error_text(err);
  // Canonical, so that no component of the paths handed to the writer is a link.
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(staging.path().c_str(), nullptr), &std::free);
  if (!root) return create_failed + os_error_text(errno);

  FdGuard file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return "Failed to open archive: " + os_error_text(errno);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return "Failed to open archive: " + os_error_text(errno);
  if (S_ISDIR(st.st_mode)) return "Failed to open archive: " + os_error_text(EISDIR);

  const std::string file_name = archive_path.filename().native();
  auto kind = archive_kind_for(file_name);
  if (!kind) return "Unsupported archive format: " + file_name;

  int zip_fd = *kind == ArchiveKind::Zip ? ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (auto failure = unpack_in_root(*kind, file.fd, zip_fd, root.get(), limits, stop)) return *failure;

  ::chmod(root.get(), 0755);
  if (int err = put_in_place(staging.path(), extracted_dir)) return create_failed + os_error_text(err);
  staging.release();
  return {};
}

}  // namespace orvanta
