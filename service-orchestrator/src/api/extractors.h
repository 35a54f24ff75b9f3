// ApiJson: the API's own JSON request-body extractor. It checks the content type, refuses a body
// that was cut at the body limit, and reads the value with T::deserialize; every failure becomes
// a fixed answer with an {"error": ...} body, so the reader's own description (position, member
// name) never reaches the client or a log.
//
//   content type missing or not JSON   415 "Content-Type header is required for JSON requests"
//   body cut at the limit              400 "Invalid JSON request"
//   not well-formed JSON (or empty)    400 "Malformed JSON syntax"
//   well-formed but not a T            400 "Failed to set manifest: Invalid manifest format"
//
// The data-failure text names the manifest for every body type; clients rely on that text.
#pragma once

#include <string_view>
#include <utility>

#include "api/models.h"
#include "document/reader.h"
#include "error.h"
#include "http/message.h"

namespace orvanta::api {

inline constexpr std::string_view kJsonContentTypeRequired = "Content-Type header is required for JSON requests";
inline constexpr std::string_view kInvalidJsonRequest = "Invalid JSON request";
inline constexpr std::string_view kMalformedJsonSyntax = "Malformed JSON syntax";
inline constexpr std::string_view kInvalidManifestFormat = "Failed to set manifest: Invalid manifest format";

// "application/json" or "application/<anything>+json", letter case ignored, parameters allowed;
// the value must be printable text (tab allowed).
bool is_json_content_type(std::string_view value);

// The rejection for a failed read: syntax and end-of-input failures are malformed JSON, data
// failures an invalid manifest format.
http::Response body_read_rejection(const doc::DocError& error);

template <typename T>
struct ApiJson {
  T value;

  static Result<ApiJson<T>, http::Response> from_request(const http::Request& request) {
    const std::string* type = request.headers.find("content-type");
    if (type == nullptr || !is_json_content_type(*type)) {
      return error_response(415, std::string(kJsonContentTypeRequired));
    }
    if (request.body_truncated) return error_response(400, std::string(kInvalidJsonRequest));
    auto read = doc::from_json<T>(request.body, doc::JsonMode::body);
    if (!read.ok()) return body_read_rejection(read.error());
    return ApiJson<T>{std::move(read).value()};
  }
};

}  // namespace orvanta::api
