/*
 * Writes and reads the API's small JSON records and describes them as OpenAPI schemas. Error
 * answers run from error_response through ErrorResponse::to_json to json_response, which sets the
 * content type. The two location requests share read_location for parsing, and the schemas are
 * assembled by object_schema. What serialize writes and what schema declares are separate code, so
 * a changed member has to be changed in both.
 */
#include "api/models.h"

#include <array>

#include "manifest/manifest.h"

namespace orvanta::api {

using doc::Schema;

namespace {

constexpr std::string_view kSchemaPrefix = "#/components/schemas/";

Schema text_property(std::string_view description) {
  return Schema::object({{"type", "string"}, {"description", description}});
}

// The names in required must also be keys of properties; nothing here compares the two.
Schema object_schema(std::string_view description, std::initializer_list<Schema> required, Schema properties) {
  Schema s = Schema::object({{"type", "object"}, {"description", description}});
  s.set("required", Schema::array(required));
  s.set("properties", std::move(properties));
  return s;
}

// The one text member of a location body, from {"<field>": "..."} or ["..."].
std::string read_location(doc::Reader& r, std::string_view struct_name, std::string_view field) {
  const std::array<std::string_view, 1> fields{field};
  doc::RecordReader record(r, struct_name, fields, {.sequence_form = true, .min_elements = 1});
  std::string value;
  while (auto index = record.next()) {
    if (*index == doc::RecordReader::kUnknown) {
      // The unknown member's value still has to be consumed, or the reader would not stand at the
      // next member.
      r.skip();
    } else {
      value = doc::read_string(r);
    }
  }
  // Index 0 is the sole entry of fields and is required here. Without this call an empty object
  // would come back as an empty string.
  record.finish({0});
  return value;
}

}  // namespace

void ErrorResponse::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("error", error);
  // With no details the body is just {"error":"..."}, which is why the schema lists "error" alone
  // as required.
  if (details) w.member("details", *details);
  w.end_object();
}

std::string ErrorResponse::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  serialize(w);
  return out;
}

Schema ErrorResponse::schema() {
  return object_schema("Standard error response", {"error"},
                       Schema::object({
                           {"error", text_property("Error message")},
                           {"details", Schema::object({{"type", Schema::array({"string", "null"})},
                                                       {"description", "Optional error details"}})},
                       }));
}

// The body must already be JSON text; it is passed on without being parsed or checked.
http::Response json_response(int status, std::string body) {
  return http::Response::text(status, std::move(body), "application/json");
}

http::Response error_response(int status, std::string message) {
  return json_response(status, ErrorResponse{std::move(message), std::nullopt}.to_json());
}

Schema paginated_response_schema(std::string_view item_name, const std::optional<Schema>& item_schema) {
  // Without an item schema, "LogEntry" becomes a reference to "#/components/schemas/LogEntry", so
  // the document must also hold a component of that name. With one, item_name is not used.
  Schema items = item_schema ? *item_schema : Schema::object({{"$ref", std::string(kSchemaPrefix) + std::string(item_name)}});
  return object_schema(
      "Paginated response wrapper", {"data", "total"},
      Schema::object({
          {"data", Schema::object({{"type", "array"}, {"items", std::move(items)}, {"description", "The actual data"}})},
          {"total", Schema::object({{"type", "integer"}, {"description", "Total number of items available"}, {"minimum", 0}})},
      }));
}

std::string paginated_component_name(std::string_view item_name) {
  return "PaginatedResponse_" + std::string(item_name);
}

SetManifestFromFileRequest SetManifestFromFileRequest::deserialize(doc::Reader& r) {
  return {read_location(r, "SetManifestFromFileRequest", "path")};
}

Schema SetManifestFromFileRequest::schema() {
  return object_schema("Request body for setting manifest from file", {"path"},
                       Schema::object({{"path", text_property("File path to load manifest from")}}));
}

SetManifestFromUrlRequest SetManifestFromUrlRequest::deserialize(doc::Reader& r) {
  return {read_location(r, "SetManifestFromUrlRequest", "url")};
}

Schema SetManifestFromUrlRequest::schema() {
  return object_schema("Request body for setting manifest from URL", {"url"},
                       Schema::object({{"url", text_property("URL to fetch manifest from")}}));
}

Schema SetManifestRequest::schema() {
  // This is a reference, so the component "Manifest" has to be in the same document; schemas()
  // supplies it.
  return object_schema("Request body for setting manifest from JSON", {"manifest"},
                       Schema::object({{"manifest", doc::schema_ref("Manifest", "Manifest in JSON format")}}));
}

void SetManifestRequest::schemas(doc::SchemaList& list) {
  // Adds the manifest itself, then the schemas it refers to. A name may end up in the list more
  // than once, so the consumer has to settle duplicates.
  list.emplace_back("Manifest", manifest::Manifest::schema());
  manifest::Manifest::schemas(list);
}

}  // namespace orvanta::api
