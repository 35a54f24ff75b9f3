// What every route handler shares: the answer forms (JSON bodies, plain text, 204), the
// extraction of a path parameter, of a query string into counts, and of a JSON body read the
// plain way (plain-text rejections), with the exact rejection texts clients see.
//
// Query strings are read as application/x-www-form-urlencoded pairs ("&"-separated, empty pieces
// skipped, split at the first "=", "+" as a space, %XX decoded). Only the record's own keys are
// looked at, byte for byte; a key given twice fails with "duplicate field `<key>`" before its
// second value is read; a value must be an unsigned 64-bit decimal number with an optional
// leading "+" ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", judged from the left). The first failing pair
// decides; the answer is 400 "Failed to deserialize query string: <message>" in plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "document/json_writer.h"
#include "document/reader.h"
#include "error.h"
#include "http/message.h"

namespace orvanta::api::handlers {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// 204 with no body and no content type.
http::Response no_content();
// A plain-text answer ("text/plain; charset=utf-8").
http::Response plain_text(int status, std::string body);

// A record's JSON as the answer. A record that cannot be written (a path that is not UTF-8)
// answers 500 in plain text with the writer's message, as a JSON responder does.
template <typename T>
http::Response json_answer(int status, const T& value) {
  try {
    std::string out;
    doc::JsonWriter w(out);
    value.serialize(w);
    return json_response(status, std::move(out));
  } catch (const std::exception& e) {
    return plain_text(500, e.what());
  }
}

// Percent-decodes text: "%XX" escapes become their byte (a malformed escape stays as it is),
// "+" becomes a space when `plus_is_space`.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The path parameter, percent-decoded; nullopt when it is missing or does not decode to UTF-8.
std::optional<std::string> path_param(const http::Request& request, std::string_view name);
// The 400 answer for a path parameter that is not text.
http::Response path_rejection(std::string_view name);

// The values of the given keys (in key order); an error message per the rules above.
Result<std::vector<std::optional<std::uint64_t>>, std::string> read_query_counts(const std::optional<std::string>& query,
                                                                               std::span<const std::string_view> keys);
// 400 "Failed to deserialize query string: <message>", plain text.
http::Response query_rejection(std::string_view message);

// Rejections of a JSON body read the plain way, in the order they are judged.
inline constexpr std::string_view kExpectedJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyParseFailure = "Failed to parse the request body as JSON";
inline constexpr std::string_view kBodyDataFailure = "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view kBodyBufferFailure = "Failed to buffer the request body";

// The reader's description of a body fault: the failing path before the message, except at the
// root ("web.env_merge_strategy: unknown variant ...").
std::string body_fault_text(const doc::DocError& error);

bool is_plain_json_request(const http::Request& request);
http::Response plain_body_rejection(const doc::DocError& error);

// Reads the body as T through `read` (a function from the body text to Result<T, DocError>):
// 415 without a JSON content type, 413 for a body over the limit, 400 for malformed JSON, 422 for
// well-formed JSON that is not a T; every rejection in plain text.
template <typename T, typename Read>
Result<T, http::Response> plain_json_body(const http::Request& request, Read read) {
  if (!is_plain_json_request(request)) return plain_text(415, std::string(kExpectedJsonContentType));
  if (request.body_truncated) return plain_text(413, std::string(kBodyBufferFailure) + ": length limit exceeded");
  auto value = read(std::string_view(request.body));
  if (!value.ok()) return plain_body_rejection(value.error());
  return std::move(value).value();
}

}  // namespace orvanta::api::handlers
