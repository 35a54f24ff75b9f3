// The protocol-neutral HTTP message model shared by HTTP/1.1 and HTTP/2 connections, the router,
// the middleware and every handler.
//
// A Request arrives complete: head plus the body bytes kept up to the server's body limit (the
// rest is read and dropped, and `body_truncated` says so). A Response is a status, an ordered
// list of headers with lower-case names, and a body that is either bytes in memory, bytes shared
// read-only with a cache, a range of an open file, or a pull source of unknown length (used for
// compression on the fly). The
// connection adds "date", "content-length" or chunked framing, and drops the body of HEAD
// answers; handlers never frame anything themselves.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace orvanta::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Connect, Trace, Other };

Method parse_method(std::string_view text);
std::string_view method_name(Method m);

struct Header {
  std::string name;  // lower case
  std::string value;
};

// Header list in arrival (or insertion) order; names are compared in lower case.
class Headers {
 public:
  // First value of the header, or nullptr.
  const std::string* find(std::string_view lower_name) const;
  bool contains(std::string_view lower_name) const { return find(lower_name) != nullptr; }
  std::vector<std::string_view> all(std::string_view lower_name) const;
  // Appends a header; `name` must already be lower case.
  void add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }
  // Appends a header, lower-casing the name.
  void add_lower(std::string_view name, std::string_view value);
  // Replaces every header of that name with one.
  void set(std::string_view lower_name, std::string value);
  void remove(std::string_view lower_name);

  const std::vector<Header>& list() const { return list_; }
  std::size_t size() const { return list_.size(); }
  void reserve(std::size_t n) { list_.reserve(n); }
  void clear() { list_.clear(); }

 private:
  std::vector<Header> list_;
};

struct Request {
  Method method = Method::Get;
  std::string method_text;  // as received ("GET", "PURGE", ...)
  std::string target;       // request-target as received
  // Path part of the target, not percent-decoded; a mount removes its prefix from it.
  std::string path;
  std::string original_path;  // path as received, before any mount
  std::optional<std::string> query;  // text after '?', when the target had one
  int version = 11;                  // 10, 11 or 20
  Headers headers;
  std::string body;
  bool body_truncated = false;  // more body arrived than the server keeps
  // Path parameters of the matched route (":name" segments, "*rest" tails).
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const;
  // Splits `target` into path and query (origin form; absolute form keeps only its path).
  void set_target(std::string t);
  // The same from a view, reusing the storage the strings already have.
  void assign_target(std::string_view t);

 private:
  void split_target();
};

// An open file, closed when the last holder lets go.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileRange {
  std::shared_ptr<File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Immutable bytes shared between answers (a cached compressed form); never copied per answer.
struct SharedBytes {
  std::shared_ptr<const std::string> bytes;
};

// A body produced piece by piece. read() fills `out` with up to out.size() bytes and returns the
// count; 0 means the end. A failure sets `ec`; the connection then aborts the response.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::size_t read(std::span<char> out, std::error_code& ec) = 0;
};

using Body = std::variant<std::string, FileRange, std::unique_ptr<BodySource>, SharedBytes>;

// Exact body length when known without reading it.
std::optional<std::uint64_t> body_size(const Body& body);
// A pull source over any body (bytes, file range or stream), for framing or compression.
// The bytes of an in-memory body (owned or shared), nullopt for files and streams.
std::optional<std::string_view> body_bytes(const Body& body);
std::unique_ptr<BodySource> into_source(Body body);

struct Response {
  int status = 200;
  Headers headers;
  Body body;

  Response() = default;
  explicit Response(int s) : status(s) {}
  // Status with a body and its content type.
  static Response text(int status, std::string body, std::string content_type);
  static Response empty(int status) { return Response(status); }
};

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::time_t t);
// The current time as an IMF-fixdate, cached per second.
const std::string& http_date_now();
// Reads IMF-fixdate, the obsolete RFC 850 form and asctime form; nullopt when unreadable.
std::optional<std::time_t> parse_http_date(std::string_view text);

// True when the two strings are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view s);

}  // namespace orvanta::http
