/*
 * Builds OpenAPI schema fragments as plain value trees and turns finished trees into JSON text.
 * The builders return ordinary values that callers nest in one another, and both public writers
 * pass the tree to one recursive function, so compact and pretty output share the same member
 * order. Sorting is done on a list of pointers while writing, which leaves the tree itself
 * unchanged.
 */
#include "document/schema.h"

#include <algorithm>

#include "document/json_writer.h"

namespace orvanta::doc {

namespace {

// `names` is true for the value of a "properties" member: an object whose members are property
// names (sorted) mapping to schemas. Everywhere else members keep their order.
void write(JsonWriter& w, const BufferedValue& v, bool names) {
  if (v.is_list()) {
    w.begin_array();
    for (const auto& item : v.list()) write(w, item, false);
    w.end_array();
    return;
  }
  if (!v.is_map()) {
    w.value(v);
    return;
  }
  std::vector<std::pair<std::string, const BufferedValue*>> members;
  members.reserve(v.map().size());
  for (const auto& [k, item] : v.map()) members.emplace_back(json_key_text(k), &item);
  if (names) {
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  w.begin_object();
  for (const auto& [k, item] : members) {
    w.key(k);
    // Under `names` a key is a property's name, not a keyword. A property that is itself called
    // "properties" therefore gets false here, and its schema keeps its order until a real
    // "properties" member inside it turns sorting on again.
    write(w, *item, !names && k == "properties" && item->is_map());
  }
  w.end_object();
}

}  // namespace

void add_schema(SchemaList& list, std::string name, Schema schema) {
  for (const auto& entry : list) {
    // The first schema added under a name wins; a later one is dropped without being compared.
    if (entry.first == name) return;
  }
  list.emplace_back(std::move(name), std::move(schema));
}

Schema typed(Schema type, std::string_view description) {
  return Schema::object({{"type", std::move(type)}, {"description", description}});
}

Schema schema_ref(std::string_view name, std::string_view description) {
  Schema ref = Schema::object({{"$ref", "#/components/schemas/" + std::string(name)}});
  if (!description.empty()) ref.set("description", description);
  return ref;
}

Schema nullable_ref(std::string_view name, std::string_view description) {
  Schema schema = Schema::object({{"oneOf", Schema::array({Schema::object({{"type", "null"}}), schema_ref(name)})}});
  if (!description.empty()) schema.set("description", description);
  return schema;
}

std::string write_schema(const Schema& schema) {
  std::string out;
  JsonWriter w(out);
  write(w, schema, false);
  return out;
}

std::string write_schema_pretty(const Schema& schema) {
  std::string out;
  JsonWriter w(out, true);
  write(w, schema, false);
  return out;
}

}  // namespace orvanta::doc
