/*
 * Turns manifest text into a Manifest, writes one back as JSON and describes its form as a schema.
 * The three text readers differ only in the format and mode they ask of the document reader.
 * Fields arrive one at a time in deserialize, which passes the services to deserialize_service_map
 * and from there to Service. serialize and schema name the same fields again, so a new field
 * touches all three.
 */
#include "manifest/manifest.h"

#include <array>

namespace orvanta::manifest {
namespace {

using doc::Schema;

// The order here is that of ManifestField and of the elements in the array form. The switch in
// deserialize matches the index, so 2 must mean "source" in both lists.
constexpr std::array<std::string_view, 4> kManifestFields = {"version", "services", "source", "applied_at"};
enum ManifestField { kVersion, kServices, kSource, kAppliedAt };

constexpr std::string_view kManifestDescription =
    "Manifest after platform filtering and config merging\n"
    "\n"
    "This is the resolved form of a manifest after:\n"
    "- Platform-specific services have been selected\n"
    "- Templates have been processed\n"
    "- Configuration has been merged\n"
    "\n"
    "Unlike ManifestWithVariants, this contains only services for the current platform.";

}  // namespace

ServiceMap deserialize_service_map(doc::Reader& r) {
  r.begin_map("a map");
  ServiceMap out;
  std::string name;
  while (r.next_key(name, "a string")) {
    Service service = Service::deserialize(r);
    // With "web" given twice, the second service replaces the first; emplace would keep the first.
    out.insert_or_assign(name, std::move(service));
  }
  return out;
}

Manifest Manifest::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "Manifest", kManifestFields,
                        {.sequence_form = true, .min_elements = kManifestFields.size()});
  Manifest out;
  while (auto field = rec.next()) {
    switch (*field) {
      case kVersion: out.version = r.read_text(); break;
      case kServices: out.services = deserialize_service_map(r); break;
      case kSource: out.source = doc::read_optional_string(r); break;
      case kAppliedAt:
        if (r.peek_absent()) {
          // The absent value still has to be consumed so that the reader moves on to the next
          // field.
          r.skip();
        } else {
          out.applied_at = doc::read_time(r);
        }
        break;
      default: r.skip(); break;
    }
  }
  // source and applied_at may be missing and then stay nullopt. The "required" list in schema()
  // also names version and services and has to change with this one.
  rec.finish({kVersion, kServices});
  return out;
}

Result<Manifest, doc::DocError> Manifest::from_json(std::string_view text) {
  return doc::from_json<Manifest>(text, doc::JsonMode::document);
}

Result<Manifest, doc::DocError> Manifest::from_yaml(std::string_view text) { return doc::from_yaml<Manifest>(text); }

Result<Manifest, doc::DocError> Manifest::from_request_body(std::string_view body) {
  return doc::from_json<Manifest>(body, doc::JsonMode::body);
}

void Manifest::serialize(doc::JsonWriter& w) const {
  w.begin_object().member("version", version);
  w.key("services").begin_object();
  // The map's order is unspecified, so equal manifests can give different text: compare the
  // values, not the JSON.
  for (const auto& [name, service] : services) service.serialize(w.key(name));
  w.end_object();
  if (source) w.member("source", *source);
  if (applied_at) doc::write_time(w.key("applied_at"), *applied_at);
  w.end_object();
}

std::string Manifest::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  serialize(w);
  return out;
}

// services refers to the Service schema by name only, so the definitions that schemas() appends
// are needed along with this one.
Schema Manifest::schema() {
  Schema props = Schema::object(
      {{"version", Schema::object({{"type", "string"}, {"description", "Original manifest version"}})},
       {"services", Schema::object({{"type", "object"},
                                    {"description", "Services for current platform"},
                                    {"additionalProperties", doc::schema_ref("Service")},
                                    {"propertyNames", Schema::object({{"type", "string"}})}})},
       {"source", Schema::object({{"type", Schema::array({"string", "null"})},
                                  {"description", "Source URL or file path where this manifest was loaded from"}})},
       {"applied_at", Schema::object({{"type", Schema::array({"string", "null"})},
                                      {"format", "date-time"},
                                      {"description", "Timestamp when this manifest was applied"}})}});
  return Schema::object({{"type", "object"},
                         {"description", kManifestDescription},
                         {"required", Schema::array({"version", "services"})},
                         {"properties", props}});
}

void Manifest::schemas(doc::SchemaList& list) {
  list.emplace_back("Service", Service::schema());
  Service::schemas(list);
}

}  // namespace orvanta::manifest
