// Helpers shared by the manifest record tests: run a record's reader over JSON or YAML text and
// describe the outcome as one string, write a record as compact JSON, and check OpenAPI
// components with python3-jsonschema.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/schema.h"
#include "support/local.h"

namespace orvanta::manifest::testing {

// A single-line JSON input and the expected failure. The reported column is the length of
// `consumed`, a prefix of the input: what the reader had consumed when it failed (a scalar of the
// wrong type is consumed, a container of the wrong type is not; a syntax error points at the
// offending byte). Without `consumed` the whole input was read (the error was raised after the
// closing bracket). Empty `error` means the input must be accepted.
struct JsonCase {
  std::string_view input;
  std::string_view error;
  std::optional<std::string_view> consumed = {};
};

// A YAML input and the whole expected error text (path, message, position); empty for success.
struct YamlCase {
  std::string_view input;
  std::string_view error;
};

inline std::string expected_json_error(const JsonCase& c) {
  std::string_view consumed = c.consumed.value_or(c.input);
  EXPECT_EQ(c.input.substr(0, consumed.size()), consumed) << "consumed must be a prefix of the input";
  return std::string(c.error) + " at line 1 column " + std::to_string(consumed.size());
}

template <typename T>
std::string json_outcome(std::string_view input, doc::JsonMode mode = doc::JsonMode::document) {
  auto result = doc::from_json<T>(input, mode);
  return result.ok() ? std::string() : result.error().message;
}

template <typename T>
std::string yaml_outcome(std::string_view input) {
  auto result = doc::from_yaml<T>(input);
  return result.ok() ? std::string() : result.error().message;
}

template <typename T>
void expect_json_cases(const std::vector<JsonCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(json_outcome<T>(c.input), c.error.empty() ? std::string() : expected_json_error(c));
  }
}

template <typename T>
void expect_yaml_cases(const std::vector<YamlCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(yaml_outcome<T>(c.input), std::string(c.error));
  }
}

// The record read from text that must be accepted.
template <typename T>
T read_json(std::string_view input) {
  auto result = doc::from_json<T>(input);
  if (!result.ok()) {
    ADD_FAILURE() << input << ": " << result.error().message;
    return T{};
  }
  return std::move(result).value();
}

template <typename T>
T read_yaml(std::string_view input) {
  auto result = doc::from_yaml<T>(input);
  if (!result.ok()) {
    ADD_FAILURE() << input << ": " << result.error().message;
    return T{};
  }
  return std::move(result).value();
}

template <typename T>
std::string write_json(const T& record) {
  std::string out;
  doc::JsonWriter w(out);
  record.serialize(w);
  return out;
}

// JSON text that must be accepted, and the compact JSON its record then writes.
struct RewriteCase {
  std::string_view input;
  std::string_view written;
};

template <typename T>
void expect_rewritten(const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(write_json(read_json<T>(c.input)), c.written);
  }
}

// read(write(x)) == x, and writing x twice gives the same bytes. (A record read back may write its
// hash maps in another order, so only the values are compared there.)
template <typename T>
void expect_round_trip(const T& record) {
  std::string first = write_json(record);
  EXPECT_EQ(write_json(record), first);
  T back = read_json<T>(first);
  EXPECT_TRUE(back == record) << first;
  EXPECT_TRUE(read_json<T>(write_json(back)) == record) << first;
}

// ---- python3-jsonschema ------------------------------------------------------------------------

inline bool jsonschema_available() {
  return std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
}

// A fresh directory under the system's temporary directory, removed on destruction.
using TempDir = orvanta::test::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Validates each (component name, instance JSON) against the components (deduplicated by name)
// with Draft 2020-12 and returns one 'V' (valid) or 'I' (invalid) per instance.
inline std::string validate_instances(const doc::SchemaList& components,
                                      const std::vector<std::pair<std::string, std::string>>& instances) {
  doc::Schema schemas = doc::Schema::object();
  for (const auto& [name, schema] : components) {
    if (schemas.find(name) == nullptr) schemas.set(name, schema);
  }
  std::string cases = "[";
  for (const auto& [name, instance] : instances) {
    if (cases.size() > 1) cases += ",";
    std::string quoted;
    doc::append_json_string(quoted, name);
    cases += "[" + quoted + "," + instance + "]";
  }
  cases += "]";

  TempDir dir;
  write_file(dir.path() / "components.json", doc::write_schema(doc::Schema::object({{"schemas", schemas}})));
  write_file(dir.path() / "cases.json", cases);
  write_file(dir.path() / "check.py",
             "import json, sys\n"
             "import jsonschema\n"
             "components = json.load(open(sys.argv[1]))\n"
             "verdicts = ''\n"
             "for name, instance in json.load(open(sys.argv[2])):\n"
             "    schema = {'$ref': '#/components/schemas/' + name, 'components': components}\n"
             "    validator = jsonschema.Draft202012Validator(schema)\n"
             "    verdicts += 'V' if validator.is_valid(instance) else 'I'\n"
             "print(verdicts, end='')\n");
  return run_command("python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "components.json").string() +
                     " " + (dir.path() / "cases.json").string() + " 2>&1");
}

}  // namespace orvanta::manifest::testing
