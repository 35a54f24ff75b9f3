// Small records that exercise every rule the real records rely on: required, optional and list
// fields, a map of records, a flattened part chosen by a tag, the array form and timestamps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document/reader.h"
#include "document/time.h"
#include "document/value.h"

namespace orvanta::doc::testing {

// Flattened part, tagged by "type": "alpha" (all optional) or "beta" (port required).
struct Config {
  // Position of the matched tag in the list given to find_tag: 0 for "alpha", 1 for "beta".
  std::size_t type = 0;
  // Both variants share this field. It is optional here even though beta requires it, so that rule
  // is kept by the finish call in from_entries and not by the type.
  std::optional<std::uint16_t> port;
  std::optional<std::string> binary;
  std::unordered_map<std::string, std::string> env;
  std::vector<std::string> args;
  bool spa = false;

  // Works in two passes, since the tag decides which names apply: find_tag picks the variant and
  // fills rest, then a reader over rest assigns the fields.
  static Config from_entries(const LeftoverEntries& entries) {
    static constexpr std::string_view kAlpha[] = {"port", "binary", "env", "args"};
    static constexpr std::string_view kBeta[] = {"port", "spa"};
    Config c;
    LeftoverEntries rest;
    c.type = find_tag(entries, "type", {"alpha", "beta"}, rest);
    if (c.type == 0) {
      // The case numbers below are positions in kAlpha, so the two must change together. "spa" is
      // not in that list, so it stays false for alpha.
      EntriesReader r(rest, kAlpha);
      while (auto f = r.next()) {
        const BufferedValue& v = r.value();
        switch (*f) {
          // A null port or binary leaves the optional unset. The env and args cases have no such
          // check and hand a null on to their converters.
          case 0: if (!v.is_null()) c.port = as_u16(v); break;
          case 1: if (!v.is_null()) c.binary = as_string(v); break;
          case 2: c.env = as_string_map(v); break;
          case 3: c.args = as_string_list(v); break;
          default: break;
        }
      }
    } else {
      EntriesReader r(rest, kBeta);
      while (auto f = r.next()) {
        switch (*f) {
          // Unlike in alpha, a null is not filtered out here but goes straight to as_u16.
          case 0: c.port = as_u16(r.value()); break;
          case 1: c.spa = as_boolean(r.value()); break;
          default: break;
        }
      }
      // Index 0 is "port" in kBeta. The alpha branch has no matching call because all its fields
      // are optional.
      r.finish({0});
    }
    return c;
  }
};

struct Item {
  std::string label;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Config config;

  static Item deserialize(Reader& r) {
    static constexpr std::string_view kFields[] = {"label", "note", "tags"};
    Item item;
    LeftoverEntries rest;
    RecordReader rec(r, "Item", kFields);
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: item.label = read_string(r); break;
        case 1: item.note = read_optional_string(r); break;
        case 2: item.tags = read_string_list(r); break;
        // Names that Item does not know may belong to the flattened config, and its tag can come
        // after them. In {"label":"x","port":80,"type":"beta"} the port is met before the variant
        // is known, so values are buffered until the whole record has been read.
        default: rest.emplace_back(rec.key(), r.capture()); break;
      }
    }
    // Only label is required, and it is checked before the flattened part is decoded.
    rec.finish({0});
    item.config = Config::from_entries(rest);
    return item;
  }
};

struct Doc {
  std::string version;
  std::map<std::string, Item> items;
  std::optional<std::string> source;
  std::optional<UtcTime> applied_at;

  static Doc deserialize(Reader& r) {
    static constexpr std::string_view kFields[] = {"version", "items", "source", "applied_at"};
    Doc d;
    // The array form has no keys, so the order of kFields also gives the position of each element;
    // the minimum of 4 equals the number of names.
    RecordReader rec(r, "Doc", kFields, {.sequence_form = true, .min_elements = 4});
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: d.version = read_string(r); break;
        case 1: {
          // Starting from an empty map means that a further pass through this case would replace
          // the earlier items, not merge with them.
          d.items.clear();
          std::string key;
          // next_key takes the key and Item::deserialize then consumes its value from the same
          // reader, so the two must alternate. A repeated key keeps the last item.
          r.begin_map("a map");
          while (r.next_key(key, "a string")) d.items.insert_or_assign(key, Item::deserialize(r));
          break;
        }
        case 2: d.source = read_optional_string(r); break;
        case 3:
          // read_time yields a time and not an optional, so absence is tested first. The skip
          // still consumes the value, leaving the reader ready for the next field.
          if (r.peek_absent()) r.skip();
          else d.applied_at = read_time(r);
          break;
        default: r.skip(); break;
      }
    }
    // Version and items are required; source and applied_at may be missing.
    rec.finish({0, 1});
    return d;
  }
};

// Numbers and booleans read by a record itself.
struct Numbers {
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  std::int64_t offset = 0;
  float ratio = 0;
  bool flag = false;

  static Numbers deserialize(Reader& r) {
    static constexpr std::string_view kFields[] = {"port", "count", "big", "offset", "ratio", "flag"};
    Numbers n;
    RecordReader rec(r, "Numbers", kFields);
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: n.port = read_u16(r); break;
        case 1: n.count = read_u32(r); break;
        case 2: n.big = read_u64(r); break;
        // The bounds passed are narrower than 16 bits, while the field that stores the result is
        // 64 bits wide.
        case 3: n.offset = r.read_signed(-1000, 1000, "i16"); break;
        case 4: n.ratio = read_f32(r); break;
        case 5: n.flag = r.read_bool(); break;
        default: r.skip(); break;
      }
    }
    // No required fields are declared, so a number that is not present keeps its zero default.
    return n;
  }
};

// "ok" or the error text of reading T.
template <typename T>
std::string json_outcome(std::string_view input, JsonMode mode = JsonMode::document) {
  auto r = from_json<T>(input, mode);
  return r.ok() ? "ok" : r.error().message;
}

// Gives the same kind of result as json_outcome, so a test can compare how both formats treat one
// record.
template <typename T>
std::string yaml_outcome(std::string_view input) {
  auto r = from_yaml<T>(input);
  return r.ok() ? "ok" : r.error().message;
}

}  // namespace orvanta::doc::testing
