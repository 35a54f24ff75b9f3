/*
 * Judges whether a Content-Type value means JSON and maps a failed body read to a fixed 400
 * answer. The value is checked for printable text, stripped of parameters, split at the slash and
 * lowercased before its names are compared.
 */
#include "api/extractors.h"

#include "http/message.h"

namespace orvanta::api {

namespace {

bool is_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// RFC 7230 token characters.
bool is_token(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!is_text(value)) return false;
  // Without a ';' the whole value is kept. "Application/Problem+JSON ; charset=utf-8" is reduced
  // to "Application/Problem+JSON" and accepted through the "+json" ending.
  std::string_view essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = http::to_lower(essence.substr(0, slash));
  std::string subtype = http::to_lower(essence.substr(slash + 1));
  // The split is at the first slash, so "application/json/x" leaves the subtype "json/x", refused
  // here because '/' is no token character.
  if (!is_token(type) || !is_token(subtype)) return false;
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

http::Response body_read_rejection(const doc::DocError& error) {
  if (error.category == doc::ReadError::Category::data) {
    return error_response(400, std::string(kInvalidManifestFormat));
  }
  return error_response(400, std::string(kMalformedJsonSyntax));
}

}  // namespace orvanta::api
