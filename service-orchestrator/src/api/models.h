// The API's own records: the error body, the list wrapper, and the request bodies that carry the
// location of a manifest to load. Each has its JSON form (compact, members in declaration order)
// and its OpenAPI component schema; the request bodies also have their readers.
//
// The two location bodies accept an object with their one member (other members are skipped) or
// a one-element array holding the text; a second element is a syntax failure, a missing,
// repeated or non-text member a data failure. Nothing after the closing bracket is examined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "http/message.h"

namespace orvanta::api {

struct ErrorResponse {
  std::string error;
  std::optional<std::string> details;  // written only when present; nothing sets it today

  void serialize(doc::JsonWriter& w) const;
  std::string to_json() const;
  static doc::Schema schema();
};

// A response with the JSON body and content type "application/json".
http::Response json_response(int status, std::string body);
// A response carrying {"error": message}.
http::Response error_response(int status, std::string message);

// The list body {"data": [items], "total": n}; T needs serialize(doc::JsonWriter&).
template <typename T>
struct PaginatedResponse {
  std::vector<T> data;
  std::uint64_t total = 0;

  void serialize(doc::JsonWriter& w) const {
    w.begin_object();
    w.key("data").begin_array();
    for (const auto& item : data) item.serialize(w);
    w.end_array();
    w.member("total", total);
    w.end_object();
  }
  std::string to_json() const {
    std::string out;
    doc::JsonWriter w(out);
    serialize(w);
    return out;
  }
};

// The list wrapper's schema. With an item schema the "data" items are that schema written out in
// full; without one they are a reference to the item's component.
doc::Schema paginated_response_schema(std::string_view item_name, const std::optional<doc::Schema>& item_schema);
// "PaginatedResponse_<item name>".
std::string paginated_component_name(std::string_view item_name);

struct SetManifestFromFileRequest {
  std::string path;

  static SetManifestFromFileRequest deserialize(doc::Reader& r);
  static doc::Schema schema();
};

struct SetManifestFromUrlRequest {
  std::string url;

  static SetManifestFromUrlRequest deserialize(doc::Reader& r);
  static doc::Schema schema();
};

// Documented only: POST "/api/manifest" takes a bare manifest.
struct SetManifestRequest {
  static doc::Schema schema();
  // Appends ("Manifest", ...) and what the manifest refers to.
  static void schemas(doc::SchemaList& list);
};

}  // namespace orvanta::api
