/*
 * Implements the message parts shared by requests and answers: methods, header lists, request
 * targets, bodies and HTTP dates. Header lookups compare names exactly, so they rely on lower-case
 * names, which add_lower produces. A body is a string, shared bytes, a file range or a ready
 * source; body_size tells its length where known, and into_source then consumes it and returns
 * something to pull bytes from. A source signals its end by reading zero bytes with no error set.
 * Dates are written in one fixed form and read in three.
 */
#include "http/message.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orvanta::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII letters only and independent of the locale; other bytes, including those of UTF-8
// sequences, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view view_of(const std::string& s) { return s; }
// A null pointer counts as an empty body.
std::string_view view_of(const std::shared_ptr<const std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

// Bytes held as `Holder`: an owned string or one shared with a cache.
template <typename Holder>
class BytesSource final : public BodySource {
 public:
  explicit BytesSource(Holder holder) : holder_(std::move(holder)), view_(view_of(holder_)) {}
  // Copies the next part and drops it from the front of the view, so an empty view yields 0, the
  // end signal.
  std::size_t read(std::span<char> out, std::error_code&) override {
    std::size_t n = std::min(out.size(), view_.size());
    std::memcpy(out.data(), view_.data(), n);
    view_.remove_prefix(n);
    return n;
  }

 private:
  // Must be declared before view_: members are initialised in declaration order, and the view
  // points into this holder rather than into the constructor's argument.
  Holder holder_;
  std::string_view view_;
};

class FileSource final : public BodySource {
 public:
  explicit FileSource(FileRange range) : range_(std::move(range)) {}
  std::size_t read(std::span<char> out, std::error_code& ec) override {
    if (range_.length == 0) return 0;
    // Limits the read to the range, so bytes after it are not sent: with 100 left and a
    // 16,384-byte buffer it asks for 100. The minimum is taken in 64 bits, before narrowing.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), range_.length));
    ssize_t n;
    do {
      // pread takes its own offset and leaves the descriptor's position alone, so several answers
      // can read one open file independently.
      n = ::pread(range_.file->fd(), out.data(), want, static_cast<off_t>(range_.offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = std::error_code(errno, std::system_category());
      return 0;
    }
    if (n == 0) {  // the file shrank under us: the promised length can no longer be met
      ec = std::make_error_code(std::errc::io_error);
      return 0;
    }
    // A short read is fine: from offset 500 with 1,000 left, reading 400 leaves offset 900 and
    // length 600 for the next call.
    range_.offset += static_cast<std::uint64_t>(n);
    range_.length -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  FileRange range_;
};

// Reads a fixed number of digits; false when a character is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  // A field running past the end fails here, so the text need not be measured first. After a
  // failure `out` may hold a partial number.
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Zero-based, as tm_mon expects, and case-sensitive; -1 for an unknown name.
int month_index(std::string_view m) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (m == kMonths[i]) return static_cast<int>(i);
  }
  return -1;
}

// Reads HH:MM:SS starting at `pos`. It checks the shape alone; finish checks the ranges.
bool parse_clock(std::string_view s, std::size_t pos, std::tm& tm) {
  return digits(s, pos, 2, tm.tm_hour) && pos + 2 < s.size() && s[pos + 2] == ':' &&
         digits(s, pos + 3, 2, tm.tm_min) && pos + 5 < s.size() && s[pos + 5] == ':' &&
         digits(s, pos + 6, 2, tm.tm_sec);
}

std::optional<std::time_t> finish(std::tm& tm) {
  // The fields come from plain digits and cannot be negative, so the clock needs upper bounds
  // only. A second of 60 is let through for leap seconds.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
  // Takes the fields as UTC, whatever the local time zone is.
  return ::timegm(&tm);
}

}  // namespace

// Choosing by length first leaves at most two comparisons. Methods are case-sensitive, so "get"
// gives Other.
Method parse_method(std::string_view t) {
  switch (t.size()) {
    case 3:
      if (t == "GET") return Method::Get;
      if (t == "PUT") return Method::Put;
      break;
    case 4:
      if (t == "HEAD") return Method::Head;
      if (t == "POST") return Method::Post;
      break;
    case 5:
      if (t == "PATCH") return Method::Patch;
      if (t == "TRACE") return Method::Trace;
      break;
    case 6:
      if (t == "DELETE") return Method::Delete;
      break;
    case 7:
      if (t == "OPTIONS") return Method::Options;
      if (t == "CONNECT") return Method::Connect;
      break;
  }
  return Method::Other;
}

// Other gives an empty string, since the enum does not hold the received text.
std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Connect: return "CONNECT";
    case Method::Trace: return "TRACE";
    case Method::Other: break;
  }
  return "";
}

// Returns the first match. The pointer leads into the list, so adding or removing headers can
// invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& h : list_) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Keeps the order of arrival. The views refer to the stored values and must not outlive them.
std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list_) {
    if (h.name == name) out.emplace_back(h.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->name == name) {
      it->value = std::move(value);
      // The first match keeps its place and later ones go: setting a to 9 in a:1, b:2, a:3 leaves
      // a:9, b:2. Erasing invalidates the iterators, hence the return right after.
      list_.erase(std::remove_if(it + 1, list_.end(), [&](const Header& h) { return h.name == name; }), list_.end());
      return;
    }
  }
  list_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const Header& h) { return h.name == name; }),
              list_.end());
}

// The first match wins; null means absent, which differs from an empty value.
const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

void Headers::add_lower(std::string_view name, std::string_view value) {
  // The entry is created before the text is copied, and growing the list may move its strings, so
  // `name` and `value` must not point into this list.
  auto& h = list_.emplace_back();
  h.name.assign(name);
  for (char& c : h.name) c = lower(c);
  h.value.assign(value);
}

void Request::set_target(std::string t) {
  target = std::move(t);
  split_target();
}

// Copies into the existing string and can reuse its buffer, where set_target takes over the one it
// is given.
void Request::assign_target(std::string_view t) {
  target.assign(t);
  split_target();
}

// Fills path and query from target, without decoding: "/a?b=1" gives "/a" and "b=1". "/a?" gives
// an empty query, while "/a" gives none.
void Request::split_target() {
  std::string_view rest = target;
  // Absolute form (a proxy-style request): keep what follows the authority.
  if (!rest.empty() && rest.front() != '/' && rest != "*") {
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
      auto slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    path.assign(rest.empty() ? std::string_view("/") : rest);
    query.reset();
  } else {
    path.assign(q == 0 ? std::string_view("/") : rest.substr(0, q));
    query = std::string(rest.substr(q + 1));
  }
  original_path.assign(path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The view points into `body` and is valid while that stays unchanged. File ranges and sources
// give nullopt because their bytes are not in memory.
std::optional<std::string_view> body_bytes(const Body& body) {
  if (auto* s = std::get_if<std::string>(&body)) return std::string_view(*s);
  if (auto* b = std::get_if<SharedBytes>(&body)) return b->bytes ? std::string_view(*b->bytes) : std::string_view();
  return std::nullopt;
}

std::optional<std::uint64_t> body_size(const Body& body) {
  if (auto bytes = body_bytes(body)) return bytes->size();
  // The length of the range still to send, not the size of the file.
  if (auto* f = std::get_if<FileRange>(&body)) return f->length;
  return std::nullopt;
}

// Moves the content out without copying the bytes. The last line takes the one alternative left, a
// source the handler supplied itself.
std::unique_ptr<BodySource> into_source(Body body) {
  if (auto* s = std::get_if<std::string>(&body)) return std::make_unique<BytesSource<std::string>>(std::move(*s));
  if (auto* b = std::get_if<SharedBytes>(&body)) {
    return std::make_unique<BytesSource<std::shared_ptr<const std::string>>>(std::move(b->bytes));
  }
  if (auto* f = std::get_if<FileRange>(&body)) return std::make_unique<FileSource>(std::move(*f));
  return std::move(std::get<std::unique_ptr<BodySource>>(body));
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r(status);
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}


std::string format_http_date(std::time_t t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT", computed by hand: this runs for every file answer, and
  // gmtime_r takes the process-wide time-zone lock.
  const std::int64_t secs = static_cast<std::int64_t>(t);
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds towards zero, so times before 1970 need a step back: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86,399, which is 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // The 11 is Thursday's index 4 plus 7, which keeps the sum positive for earlier days: day -1
  // gives (-1 + 11) % 7 = 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146,097 days. Years are counted from 1 March, which puts the leap day
  // last. For 6 November 1994, day 9,075, z is 728,543, the era 4 and the day within it 144,155.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: (144,155 - 98 + 3 - 0) / 365 = 394.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March span 153 days, which gives the month without a table. Day 250 of the
  // year gives mp = 1,252 / 153 = 8, then day 250 - 245 + 1 = 6 and month 11.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);  // 1..12
  // January and February belong to the March-based year before, so they add one: here 394 + 4 *
  // 400 = 1994.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  // A template of the final length; the digits and names below overwrite fixed positions in it.
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  auto two = [&](std::size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kDays[static_cast<std::size_t>(weekday)]);
  two(5, day);
  out.replace(8, 3, kMonths[static_cast<std::size_t>(month - 1)]);
  two(12, (year / 100) % 100);
  two(14, year % 100);
  two(17, static_cast<int>(rem / 3600));
  two(20, static_cast<int>(rem / 60 % 60));
  two(23, static_cast<int>(rem % 60));
  return out;
}

// One cache per thread, so no lock is needed. The text is rebuilt when the second changes, so the
// reference should be used or copied before this thread calls again.
const std::string& http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = format_http_date(now);
    cached_second = now;
  }
  return cached;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  std::tm tm{};
  // The first comma tells the forms apart: at position 3, further on, or absent.
  auto comma = s.find(',');
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() != 29 || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s.substr(25) != " GMT") {
      return std::nullopt;
    }
    int year;
    if (!digits(s, 5, 2, tm.tm_mday) || !digits(s, 12, 4, year) || !parse_clock(s, 17, tm)) return std::nullopt;
    tm.tm_mon = month_index(s.substr(8, 3));
    if (tm.tm_mon < 0) return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view r = s.substr(comma + 1);
    // Offsets count from just after the comma, including the leading space: day at 1, month at 4,
    // year at 8, clock at 11.
    if (r.size() != 23 || r[0] != ' ' || r[3] != '-' || r[7] != '-' || r[10] != ' ' || r.substr(19) != " GMT") {
      return std::nullopt;
    }
    int yy;
    if (!digits(r, 1, 2, tm.tm_mday) || !digits(r, 8, 2, yy) || !parse_clock(r, 11, tm)) return std::nullopt;
    tm.tm_mon = month_index(r.substr(4, 3));
    if (tm.tm_mon < 0) return std::nullopt;
    // tm_year counts from 1900. Two-digit years below 70 fall in the 2000s: 94 stays 94 for 1994,
    // and 05 becomes 105 for 2005.
    tm.tm_year = yy < 70 ? yy + 100 : yy;
    return finish(tm);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  tm.tm_mon = month_index(s.substr(4, 3));
  int year;
  std::string day(s.substr(8, 2));
  // asctime pads a one-digit day with a space, which digits would refuse, so " 6" is read as "06".
  if (day[0] == ' ') day[0] = '0';
  if (tm.tm_mon < 0 || !digits(day, 0, 2, tm.tm_mday) || !parse_clock(s, 11, tm) || !digits(s, 20, 4, year)) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  return finish(tm);
}

// Ignores ASCII case only; unequal lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace orvanta::http
