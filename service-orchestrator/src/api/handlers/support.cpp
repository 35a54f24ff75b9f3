/*
 * Turns raw request pieces into checked values, and failures into plain-text answers. Path
 * parameters are percent-decoded and then tested as UTF-8. Query strings are cut into pairs,
 * decoded and handed to parse_count, and the first failure comes back as text that query_rejection
 * can wrap. Body faults become 422 or 400 by their category. Nothing is kept between calls.
 */
#include "api/handlers/support.h"

#include <limits>

#include "api/extractors.h"
#include "document/utf8.h"

namespace orvanta::api::handlers {

namespace {

// Gives -1 for a character that is not a hex digit, which percent_decode tests before it joins two
// digits; 'b' gives 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

Result<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return std::string(kEmptyNumber);
  std::string_view digits = text;
  // "+7" gives 7, while a lone "+" is an invalid digit, not an empty string. In a query the sign
  // has to arrive as %2B, because a bare "+" has become a space by now.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string(kInvalidDigit);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(kInvalidDigit);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the unsigned product would wrap silently. After
    // 1844674407370955161, a next digit of 5 just fits and a 6 is too large.
    if (value > (kMax - digit) / 10) return std::string(kTooLarge);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

http::Response no_content() { return http::Response::empty(204); }

http::Response plain_text(int status, std::string body) {
  return http::Response::text(status, std::move(body), std::string(kPlainText));
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the percent sign; in "%4" they do not, so it is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> path_param(const http::Request& request, std::string_view name) {
  const std::string* raw = request.param(name);
  if (raw == nullptr) return std::nullopt;
  // Decoding comes before the UTF-8 test because an escape such as %FF can produce a byte that is
  // not text.
  std::string decoded = percent_decode(*raw, false);
  if (!doc::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

http::Response path_rejection(std::string_view name) {
  return plain_text(400, "Invalid URL: the path parameter `" + std::string(name) + "` is not valid UTF-8 text");
}

Result<std::vector<std::optional<std::uint64_t>>, std::string> read_query_counts(const std::optional<std::string>& query,
                                                                               std::span<const std::string_view> keys) {
  std::vector<std::optional<std::uint64_t>> values(keys.size());
  std::vector<bool> seen(keys.size(), false);
  std::string_view rest = query ? std::string_view(*query) : std::string_view();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) index = i;
    }
    // Leaving here, before the value is parsed, keeps a bad value under a foreign key from failing
    // the query.
    if (index == keys.size()) continue;
    if (seen[index]) return "duplicate field `" + key + "`";
    seen[index] = true;
    // A key without "=" has an empty value, so it fails in parse_count with the empty-string
    // message.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    auto count = parse_count(value);
    if (!count.ok()) return std::move(count).error();
    values[index] = count.value();
  }
  return values;
}

http::Response query_rejection(std::string_view message) {
  return plain_text(400, "Failed to deserialize query string: " + std::string(message));
}

std::string body_fault_text(const doc::DocError& error) {
  if (error.path.empty() || error.path == ".") return error.message;
  return error.path + ": " + error.message;
}

bool is_plain_json_request(const http::Request& request) {
  const std::string* type = request.headers.find("content-type");
  return type != nullptr && is_json_content_type(*type);
}

http::Response plain_body_rejection(const doc::DocError& error) {
  // Data faults mean the JSON was well formed but did not fit the type; the other categories share
  // the 400.
  if (error.category == doc::ReadError::Category::data) {
    return plain_text(422, std::string(kBodyDataFailure) + ": " + body_fault_text(error));
  }
  return plain_text(400, std::string(kBodyParseFailure) + ": " + body_fault_text(error));
}

}  // namespace orvanta::api::handlers
