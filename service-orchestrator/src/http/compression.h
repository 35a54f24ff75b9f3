// Response compression: Accept-Encoding negotiation between gzip, br and identity, streaming
// gzip/brotli encoders, and the compression middleware.
//
// Negotiation reads every Accept-Encoding header, splits it at commas and reads each item's
// coding (any letter case) and optional weight. "gzip"/"x-gzip", "br" and "identity" count;
// other codings ("*" included) and items whose weight cannot be read are ignored; weight 0
// drops an item. The highest weight wins; on equal weights br beats gzip beats identity.
//
// The middleware compresses an eligible response while it streams and marks it with
// "vary: accept-encoding" (also when the client accepted no compression). A response is not
// eligible when it already has Content-Encoding or Content-Range, when its known size is below
// the threshold, or when its content type starts with "application/grpc", "text/event-stream",
// or "image/" (except exactly "image/svg+xml").
//
// Whole files are not compressed again for every answer: their compressed forms are kept in a
// bounded cache keyed by the file's identity (device, inode, size, modification and change
// times) and the coding with its level. A file changed in place gets a new identity, so a stale
// form is never served; a form made from a file changed moments ago is not kept at all, since a
// second change within the file system's timestamp granularity would leave the identity as it
// was.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace orvanta::http {

enum class Encoding : std::uint8_t { Identity, Gzip, Brotli };

std::string_view encoding_token(Encoding e);  // "identity", "gzip", "br"

// The winning coding of the request, Identity when nothing acceptable is named.
Encoding negotiate_encoding(const Headers& request_headers);
// The acceptable codings in order of preference (weight, then br, gzip, identity).
std::vector<Encoding> accepted_encodings(const Headers& request_headers);

class CompressedFormCache;

struct CompressionOptions {
  int gzip_level = 6;
  int brotli_quality = 4;
  std::uint64_t min_size = 32;
  // Where whole-file answers keep their compressed forms; nullptr means the process-wide cache.
  std::shared_ptr<CompressedFormCache> form_cache;
};

// Compressed forms of whole files, least recently used out first.
class CompressedFormCache {
 public:
  struct Limits {
    // 32 MiB holds the compressed assets of many sites (a large single-page bundle is a few
    // MiB of text, a third of that compressed) while staying small beside the process.
    std::size_t max_total_bytes = 32u << 20;
    // Larger forms are made for the answer and dropped. A file above max_source_bytes is
    // compressed while it streams instead: a form is made in one go on the connection's thread,
    // and 8 MiB of text takes some 100 ms at gzip level 6.
    std::size_t max_entry_bytes = 4u << 20;
    std::uint64_t max_source_bytes = 8u << 20;
    // A form is kept only when the file's last change is at least this old when it is read:
    // coarse file-system clocks (up to 2 s on FAT) could give a second change the same times.
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
  };
  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t fills = 0;  // forms made (kept or not)
  };

  CompressedFormCache() : CompressedFormCache(Limits{}) {}
  explicit CompressedFormCache(Limits limits) : limits_(limits) {}
  static const std::shared_ptr<CompressedFormCache>& shared();

  // The compressed form of the whole file behind `fd`, whose size the answer promised as
  // `length`: the kept one when the file is unchanged, else made now. nullptr when the file is
  // not a regular file of that length, is larger than max_source_bytes, or cannot be read (the
  // caller then compresses while streaming).
  std::shared_ptr<const std::string> get(int fd, std::uint64_t length, Encoding e, const CompressionOptions& options);

  Stats stats() const;
  void clear();

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    Encoding encoding;
    int level;
    bool operator==(const Key& o) const;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const std::string> form;
  };

  std::shared_ptr<const std::string> find(const Key& key);
  void keep(const Key& key, std::shared_ptr<const std::string> form);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t fills_ = 0;
};

bool compression_eligible(const Response& response, const CompressionOptions& options = {});

// Streaming encoder over another body source.
std::unique_ptr<BodySource> compress_source(std::unique_ptr<BodySource> inner, Encoding e,
                                            const CompressionOptions& options = {});
// One-shot compression of bytes in memory.
std::string compress_bytes(std::string_view data, Encoding e, const CompressionOptions& options = {});
// Decompression, for tests and clients: gzip or br; nullopt on corrupt input.
std::optional<std::string> decompress_bytes(std::string_view data, Encoding e);

Middleware compression_layer(CompressionOptions options = {});
// The same layer as a filter.
Filter compression_filter(CompressionOptions options = {});

}  // namespace orvanta::http
