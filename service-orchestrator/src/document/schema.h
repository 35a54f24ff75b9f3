// OpenAPI schema values: a schema is a BufferedValue built in code, written by one canonical
// writer: members in the order they were added, except that the members of every "properties"
// object are written in ascending byte order of their names; integers stay integers (0) and
// floating-point numbers keep their point (0.5).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/value.h"

namespace orvanta::doc {

using Schema = BufferedValue;
// (component name, schema) pairs; a document keeps one entry per name.
using SchemaList = std::vector<std::pair<std::string, Schema>>;

// Appends (name, schema) unless the list already holds that name.
void add_schema(SchemaList& list, std::string name, Schema schema);

// {"type": <type>, "description": <description>}; the type is a name or a list of names.
Schema typed(Schema type, std::string_view description);

// {"$ref": "#/components/schemas/<name>"}, with "description" after "$ref" when given.
Schema schema_ref(std::string_view name, std::string_view description = {});
// {"oneOf": [{"type": "null"}, <ref>]}, with the description on the outer object when given.
Schema nullable_ref(std::string_view name, std::string_view description = {});

// The canonical compact JSON of a schema (or of a whole OpenAPI document built from values).
std::string write_schema(const Schema& schema);
// The same, pretty (two spaces), for the served document if wanted.
std::string write_schema_pretty(const Schema& schema);

}  // namespace orvanta::doc
