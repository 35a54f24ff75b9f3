/*
 * Compresses response bodies with gzip or brotli when the client accepts it and the response
 * qualifies. The filter settles the encoding from the request headers, carries it as a number to
 * the response side, and there replaces the body in one of three ways: with a cached compressed
 * form of a whole file, with bytes compressed at once, or with a source that compresses while it
 * is read. All three ways run through the same Compressor interface. The cache is shared between
 * threads: its mutex guards the index, the recency list and the counters, but is not held while a
 * file is read or compressed.
 */
#include "http/compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

namespace orvanta::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChunk = 65536;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// qvalue = "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3("0") ], in thousandths.
std::optional<int> parse_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  // Five characters are the longest valid form, as in "0.125".
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int frac = 0, digits = 0;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Missing digits are filled with zeros after the loop, so "0.5" gives 5, then 50, then 500
    // thousandths, and "0." gives 0.
    frac = frac * 10 + (c - '0');
    ++digits;
  }
  while (digits++ < 3) frac *= 10;
  // The grammar allows only zeros after "1.", so "1.000" is 1000 while "1.001" is refused.
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

struct Candidate {
  Encoding encoding;
  int weight;
};

// Tie-break rank: br first, then gzip, then identity.
int rank(Encoding e) { return e == Encoding::Brotli ? 0 : e == Encoding::Gzip ? 1 : 2; }

// Collects the codings this code can produce from every Accept-Encoding line, best first. For
// "gzip, br;q=0.8" the result is gzip at 1000, then brotli at 800; for "gzip, br" the weights tie
// and rank puts brotli first.
std::vector<Candidate> parse_accept_encoding(const Headers& headers) {
  std::vector<Candidate> out;
  for (const auto& h : headers.list()) {
    // The comparison is exact, so it relies on header names being held in lower case.
    if (h.name != "accept-encoding") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view coding = trim(item.substr(0, semi));
      Encoding e;
      if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
        e = Encoding::Gzip;
      } else if (iequals(coding, "br")) {
        e = Encoding::Brotli;
      } else if (iequals(coding, "identity")) {
        e = Encoding::Identity;
      } else {
        // Unknown codings, "*" among them, are passed over and leave no candidate.
        continue;
      }
      int weight = 1000;
      bool readable = true;
      std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
      while (!params.empty()) {
        auto next = params.find(';');
        std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        auto eq = param.find('=');
        // Parameters other than q are ignored. If q appears more than once, the last one counts.
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
        auto q = parse_qvalue(trim(param.substr(eq + 1)));
        if (!q) {
          // A malformed q drops the coding altogether instead of giving it the default weight of
          // 1000.
          readable = false;
          break;
        }
        weight = *q;
      }
      // A weight of 0 means that the client refuses the coding, so it must not enter the list.
      if (readable && weight > 0) out.push_back({e, weight});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return rank(a.encoding) < rank(b.encoding);
  });
  return out;
}

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses `in`; with `finish` also ends the stream. Appends output to `out`.
  virtual bool feed(std::string_view in, bool finish, std::string& out) = 0;
};

class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(int level) {
    // zlib reads the allocator fields during initialisation; null there selects its default
    // allocators.
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window (32 KiB), and adding 16 makes zlib write a gzip header and trailer
    // instead of its own wrapper.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() override {
    // deflateEnd may only follow a successful initialisation, which ok_ records.
    if (ok_) deflateEnd(&z_);
  }
  bool feed(std::string_view in, bool finish, std::string& out) override {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      std::size_t old = out.size();
      // Each turn grows out by one chunk for deflate to write into, then cuts it back to what was
      // really written. The pointer is taken again every time because resize may move the buffer.
      out.resize(old + kChunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z_.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&z_, flush);
      out.resize(old + kChunk - z_.avail_out);
      if (rc == Z_STREAM_END) return true;
      // Z_BUF_ERROR only says that no progress was possible. It occurs when the previous call
      // consumed the last input and exactly filled the chunk; the extra call then writes nothing
      // and the next test ends the loop.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // Room left in the output shows that deflate has nothing more to hand out for now. A full
      // chunk may hide further output, so the loop goes on.
      if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_;
  bool ok_ = false;
};

class BrotliCompressor final : public Compressor {
 public:
  explicit BrotliCompressor(int quality) : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_) BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  }
  ~BrotliCompressor() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
  }
  bool feed(std::string_view in, bool finish, std::string& out) override {
    if (!state_) return false;
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    auto op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      std::size_t avail_out = kChunk;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old);
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        return false;
      }
      out.resize(old + kChunk - avail_out);
      // Consumed input is not enough: the encoder may still hold output that did not fit the
      // chunk. When finishing, it must also report that the stream has been closed.
      bool drained = avail_in == 0 && !BrotliEncoderHasMoreOutput(state_);
      if (finish ? (drained && BrotliEncoderIsFinished(state_)) : drained) return true;
    }
  }

 private:
  BrotliEncoderState* state_;
};

// Identity has no compressor and gives null, which callers have to handle before feeding.
std::unique_ptr<Compressor> make_compressor(Encoding e, const CompressionOptions& o) {
  if (e == Encoding::Gzip) return std::make_unique<GzipCompressor>(o.gzip_level);
  if (e == Encoding::Brotli) return std::make_unique<BrotliCompressor>(o.brotli_quality);
  return nullptr;
}

// A pull-style adapter: each read hands out compressed bytes from pending_ and, once those are
// used up, pulls another chunk from the inner source. pos_ marks how much of pending_ has been
// delivered.
class CompressingSource final : public BodySource {
 public:
  CompressingSource(std::unique_ptr<BodySource> inner, std::unique_ptr<Compressor> compressor)
      : inner_(std::move(inner)), compressor_(std::move(compressor)), in_(kChunk, '\0') {}

  std::size_t read(std::span<char> out, std::error_code& ec) override {
    // This has to be a loop, because a compressor may take in a whole chunk and emit nothing yet.
    // Returning 0 at that point would look like the end of the body.
    while (pos_ == pending_.size()) {
      if (done_) return 0;
      std::size_t n = inner_->read(in_, ec);
      if (ec) return 0;
      pending_.clear();
      pos_ = 0;
      // A read of 0 bytes is the inner source's end, and it triggers the finishing call that
      // writes the stream's tail.
      if (!compressor_->feed(std::string_view(in_.data(), n), n == 0, pending_)) {
        ec = std::make_error_code(std::errc::io_error);
        return 0;
      }
      // Set only after the finishing call, so the tail in pending_ is still delivered before read
      // returns 0. It also keeps the compressor from being fed after its stream has ended.
      done_ = n == 0;
    }
    std::size_t n = std::min(out.size(), pending_.size() - pos_);
    std::memcpy(out.data(), pending_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::unique_ptr<BodySource> inner_;
  std::unique_ptr<Compressor> compressor_;
  std::string in_;
  std::string pending_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Reads `size` bytes from the start of the file; false on an error or a shorter file.
bool read_whole(int fd, std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's file offset alone, so others reading through the same
    // descriptor are not disturbed.
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool CompressedFormCache::Key::operator==(const Key& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime) &&
         encoding == o.encoding && level == o.level;
}

std::size_t CompressedFormCache::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino));
  auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<std::uint64_t>(k.dev));
  mix(static_cast<std::uint64_t>(k.size));
  // Nanoseconds stay below 2^30 (999,999,999 against 1,073,741,824), so shifting the seconds by 30
  // keeps the two from overlapping.
  mix(static_cast<std::uint64_t>(k.mtime.tv_nsec) ^ (static_cast<std::uint64_t>(k.mtime.tv_sec) << 30));
  mix(static_cast<std::uint64_t>(k.ctime.tv_nsec) ^ (static_cast<std::uint64_t>(k.ctime.tv_sec) << 30));
  mix((static_cast<std::uint64_t>(k.encoding) << 8) | static_cast<std::uint64_t>(k.level & 0xff));
  return h;
}

const std::shared_ptr<CompressedFormCache>& CompressedFormCache::shared() {
  static const auto cache = std::make_shared<CompressedFormCache>();
  return cache;
}

// Returns the compressed form of a whole regular file, from the cache or freshly made. Null means
// that the caller has to compress the body some other way: identity was asked for, the file is not
// regular or too large, its size differs from length, or reading it failed.
std::shared_ptr<const std::string> CompressedFormCache::get(int fd, std::uint64_t length, Encoding e,
                                                            const CompressionOptions& options) {
  if (e == Encoding::Identity) return nullptr;
  struct stat st;
  // Comparing the size with length also turns away a range that covers only the start of the file,
  // whose form must not be stored as that of the whole.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != length ||
      length > limits_.max_source_bytes) {
    return nullptr;
  }
  const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, e,
                e == Encoding::Gzip ? options.gzip_level : options.brotli_quality};
  if (auto form = find(key)) return form;

  // Wall-clock time, because file times are measured on that clock too. It is taken before the
  // first byte is read, so the settling time is counted up to the start of the read.
  timespec began;
  ::clock_gettime(CLOCK_REALTIME, &began);
  std::string plain;
  if (!read_whole(fd, plain, static_cast<std::size_t>(length))) return nullptr;
  // Runs without the lock, so two threads that miss on the same key may both compress the file.
  // Each returns its own result, and keep stores only the first.
  auto form = std::make_shared<const std::string>(compress_bytes(plain, e, options));
  {
    std::lock_guard lock(mutex_);
    ++fills_;
  }
  // Kept only when the bytes read belong to the identity in the key: unchanged while read, and
  // last changed long enough before the read that a later change cannot carry the same times.
  struct stat after;
  // The later of the two counts: mtime can be set back by a program, while ctime still moves when
  // that happens.
  const auto last_change = std::max(since_epoch(st.st_mtim), since_epoch(st.st_ctim));
  const bool settled = since_epoch(began) - last_change >= limits_.settle;
  if (settled && form->size() <= limits_.max_entry_bytes && ::fstat(fd, &after) == 0 && after.st_size == st.st_size &&
      same_time(after.st_mtim, st.st_mtim) && same_time(after.st_ctim, st.st_ctim)) {
    keep(key, form);
  }
  // A form that was not kept still answers this request; the next request compresses the file
  // again.
  return form;
}

std::shared_ptr<const std::string> CompressedFormCache::find(const Key& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterators stored in index_ stay valid. The
  // front is the most recently used entry.
  lru_.splice(lru_.begin(), lru_, it->second);
  ++hits_;
  return it->second->form;
}

void CompressedFormCache::keep(const Key& key, std::shared_ptr<const std::string> form) {
  std::lock_guard lock(mutex_);
  if (index_.count(key)) return;  // another answer made it meanwhile
  bytes_ += form->size();
  lru_.push_front(Entry{key, std::move(form)});
  index_.emplace(key, lru_.begin());
  // Eviction starts with the least recently used entry and may go on to the new one, if that alone
  // exceeds the total. Responses that already hold a form keep it alive through their shared
  // pointer.
  while (bytes_ > limits_.max_total_bytes && !lru_.empty()) {
    bytes_ -= lru_.back().form->size();
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

CompressedFormCache::Stats CompressedFormCache::stats() const {
  std::lock_guard lock(mutex_);
  return {lru_.size(), bytes_, hits_, fills_};
}

// Drops the stored forms but leaves the hit and fill counters running.
void CompressedFormCache::clear() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  bytes_ = 0;
}

std::string_view encoding_token(Encoding e) {
  switch (e) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Brotli: return "br";
    case Encoding::Identity: break;
  }
  return "identity";
}

Encoding negotiate_encoding(const Headers& headers) {
  auto list = parse_accept_encoding(headers);
  return list.empty() ? Encoding::Identity : list.front().encoding;
}

std::vector<Encoding> accepted_encodings(const Headers& headers) {
  std::vector<Encoding> out;
  for (const auto& c : parse_accept_encoding(headers)) {
    // A coding can be listed twice, for instance as gzip and x-gzip. The list is sorted by weight,
    // so the first occurrence kept is the preferred one.
    if (std::find(out.begin(), out.end(), c.encoding) == out.end()) out.push_back(c.encoding);
  }
  return out;
}

// Refuses bodies that are already encoded or are part of a larger one, those known to be too
// small, and types that should pass unchanged: gRPC, event streams and images other than SVG.
bool compression_eligible(const Response& r, const CompressionOptions& options) {
  if (r.headers.contains("content-encoding") || r.headers.contains("content-range")) return false;
  std::optional<std::uint64_t> size = body_size(r.body);
  if (!size) {
    if (const auto* cl = r.headers.find("content-length")) {
      std::uint64_t v;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      // A Content-Length counts only if the whole value is a number. Otherwise the size stays
      // unknown, and an unknown size does not rule out compression.
      if (ec == std::errc() && p == cl->data() + cl->size()) size = v;
    }
  }
  if (size && *size < options.min_size) return false;
  const std::string* ct = r.headers.find("content-type");
  std::string_view type = ct ? std::string_view(*ct) : std::string_view();
  if (starts_with(type, "application/grpc") || starts_with(type, "text/event-stream")) return false;
  if (starts_with(type, "image/") && type != "image/svg+xml") return false;
  return true;
}

std::unique_ptr<BodySource> compress_source(std::unique_ptr<BodySource> inner, Encoding e,
                                            const CompressionOptions& options) {
  if (e == Encoding::Identity) return inner;
  return std::make_unique<CompressingSource>(std::move(inner), make_compressor(e, options));
}

std::string compress_bytes(std::string_view data, Encoding e, const CompressionOptions& options) {
  auto c = make_compressor(e, options);
  if (!c) return std::string(data);
  std::string out;
  c->feed(data, true, out);
  return out;
}

std::optional<std::string> decompress_bytes(std::string_view data, Encoding e) {
  std::string out;
  if (e == Encoding::Gzip) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc;
    // Z_OK means that progress was made, so inflate gets another chunk of room. Input that breaks
    // off early ends in Z_BUF_ERROR instead of looping, and the check after the loop turns that
    // into nullopt.
    do {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      z.avail_out = static_cast<uInt>(kChunk);
      rc = inflate(&z, Z_NO_FLUSH);
      out.resize(old + kChunk - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }
  if (e == Encoding::Brotli) {
    auto* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = data.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    BrotliDecoderResult rc;
    do {
      std::size_t old = out.size();
      out.resize(old + kChunk);
      std::size_t avail_out = kChunk;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old);
      rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.resize(old + kChunk - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    // All input was supplied at the start, so a decoder that still asks for more has been given a
    // truncated stream, which counts as a failure.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::string(data);
}

Middleware compression_layer(CompressionOptions options) { return to_middleware(compression_filter(options)); }

Filter compression_filter(CompressionOptions options) {
  Filter f;
  // The request is not at hand when the response is filtered, so the chosen encoding travels as
  // the filter's state number and is cast back there.
  f.on_request = [](const Request& req) { return static_cast<std::uint32_t>(negotiate_encoding(req.headers)); };
  f.on_response = [options](Response& r, std::uint32_t state) {
    const auto encoding = static_cast<Encoding>(state);
    if (!compression_eligible(r, options)) return;
    // Added even when the body then goes out uncompressed, since caches must know that the answer
    // depends on this request header.
    r.headers.add("vary", "accept-encoding");
    if (encoding == Encoding::Identity) return;
    std::shared_ptr<const std::string> form;
    // Only a range that starts at the beginning can be the whole file; the cache checks the length
    // itself.
    if (auto* range = std::get_if<FileRange>(&r.body); range && range->offset == 0) {
      CompressedFormCache* cache = options.form_cache ? options.form_cache.get() : CompressedFormCache::shared().get();
      form = cache->get(range->file->fd(), range->length, encoding, options);
    }
    if (form) {
      r.body = SharedBytes{std::move(form)};
    } else if (auto bytes = body_bytes(r.body)) {
      r.body = compress_bytes(*bytes, encoding, options);
    } else {
      // A body whose bytes are not at hand is compressed as it is read, so it need not be held in
      // memory as a whole.
      r.body = compress_source(into_source(std::move(r.body)), encoding, options);
    }
    // Both headers described the uncompressed body: byte ranges would point into different data,
    // and the old length no longer fits.
    r.headers.remove("accept-ranges");
    r.headers.remove("content-length");
    r.headers.set("content-encoding", std::string(encoding_token(encoding)));
  };
  return f;
}

}  // namespace orvanta::http
