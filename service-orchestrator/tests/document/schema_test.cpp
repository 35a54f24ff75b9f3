// OpenAPI schema values: one canonical writer.
#include <gtest/gtest.h>

#include "document/schema.h"

namespace orvanta::doc {
namespace {

// Sorting applies to the names inside a "properties" object and nowhere else, so "type" stays
// ahead of "description" and "required" keeps zeta before alpha. The order is by byte, which puts
// "Beta" ahead of "alpha". The nested case has a property that is itself called "properties": its
// value is a schema, so its "type" still comes before "description", while its siblings are sorted
// as b, properties, y.
TEST(Schema, PropertiesSortedEverythingElseInOrder) {
  Schema item = Schema::object({
      {"type", "object"},
      {"description", "An item"},
      {"required", Schema::array({"zeta", "alpha"})},
      {"properties", Schema::object({
                         {"zeta", Schema::object({{"type", "string"}})},
                         {"Beta", Schema::object({{"type", Schema::array({"integer", "null"})}, {"format", "int32"},
                                                  {"minimum", 0}})},
                         {"alpha", Schema::object({{"type", "object"},
                                                   {"properties", Schema::object({{"y", Schema::object()},
                                                                                  {"properties", Schema::object({{"type", "string"}, {"description", "d"}})},
                                                                                  {"b", Schema::object()}})}})},
                         {"ratio", Schema::object({{"type", "number"}, {"minimum", 0.5}, {"maximum", 1.0}})},
                     })},
      {"allOf", Schema::array({schema_ref("Z"), schema_ref("A", "first")})},
  });
  EXPECT_EQ(write_schema(item),
            R"({"type":"object","description":"An item","required":["zeta","alpha"],"properties":{)"
            R"("Beta":{"type":["integer","null"],"format":"int32","minimum":0},)"
            R"("alpha":{"type":"object","properties":{"b":{},"properties":{"type":"string","description":"d"},"y":{}}},)"
            R"("ratio":{"type":"number","minimum":0.5,"maximum":1.0},)"
            R"("zeta":{"type":"string"}},)"
            R"("allOf":[{"$ref":"#/components/schemas/Z"},{"$ref":"#/components/schemas/A","description":"first"}]})");
}

TEST(Schema, ReferencesAndList) {
  // The null alternative comes first in "oneOf", and the description sits beside "oneOf" rather
  // than inside the reference.
  EXPECT_EQ(write_schema(nullable_ref("RestartConfig", "Restart settings")),
            R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RestartConfig"}],"description":"Restart settings"})");
  // Without a description argument the key is left out, not written as an empty string.
  EXPECT_EQ(write_schema(nullable_ref("X")), R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/X"}]})");

  SchemaList list;
  add_schema(list, "A", Schema::object({{"type", "string"}}));
  add_schema(list, "B", Schema::object());
  // The first schema added under a name wins: this second "A" neither grows the list nor replaces
  // the string type.
  add_schema(list, "A", Schema::object({{"type", "integer"}}));
  // A fatal assertion, because the next check indexes into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(write_schema(list[0].second), R"({"type":"string"})");

  // Pretty output follows the same sorting rule, here with plain numbers as values, and indents by
  // two spaces with no newline at the end.
  EXPECT_EQ(write_schema_pretty(Schema::object({{"properties", Schema::object({{"b", 1}, {"a", 2}})}})),
            "{\n  \"properties\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
}

}  // namespace
}  // namespace orvanta::doc
