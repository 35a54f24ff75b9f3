/*
 * Checks how template fields of a service are rendered: which data the templates see, which fields
 * are rendered, how failures are worded and where size limits apply. The host values are fixed, so
 * expected results can be written as literals. Most tests put templates into the arguments of a
 * binary service, render the service in place and read the arguments back. One table of templates
 * serves twice, first against the project's own renderer and then against Handlebars for Node.js
 * where that is installed.
 */
#include "manifest/rendering.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "manifest/manifest.h"
#include "manifest/processing.h"

namespace orvanta::manifest {
namespace {

namespace fs = std::filesystem;

// A home directory holding every character the escaping changes, and some it must not.
constexpr std::string_view kHome = R"(/home/a&b <c> "d" 'e' `f` =g\h)";

// Expected strings in the tests below repeat these values, for example "/data/services/api" from
// data_dir, so a change here has to be carried over to them.
ManifestContext context() {
  ManifestContext c;
  c.platform = {"linux", "amd64"};
  c.os = "linux";
  c.arch = "amd64";
  c.lan_ip = "10.0.0.7";
  c.home_dir = std::string(kHome);
  c.host_transient_secret = "5f0c6d2a-8b1e-4e5f-9a7d-3c2b1a0f9e8d";
  c.version = "0.1.2";
  c.data_dir = "/data";
  c.cache_dir = "/cache";
  return c;
}

// The manifest version is not part of the host context and is handed over separately; it is what
// {{ManifestVersion}} shows.
TemplateContext template_context(std::string manifest_version = "2.0") {
  return TemplateContext::from(context(), std::move(manifest_version));
}

// A binary service whose arguments are the given templates.
Service binary_with_args(std::vector<std::string> args, std::optional<std::uint16_t> port = std::nullopt) {
  // The configuration of a new Service is the binary one, so as_binary() can be used at once.
  // Without a port argument the port stays unset.
  Service s;
  s.name = "api";
  s.source = "src";
  auto* b = s.config.as_binary();
  b->port = port;
  b->args = std::move(args);
  return s;
}

TEST(TemplateData, ThirteenMembersInOrder) {
  Service s = binary_with_args({});
  handlebars::Value data = template_data(s, template_context());
  std::vector<std::string> keys;
  // The order is part of the check, since a template that walks the root with #each shows the
  // members in this order.
  for (const auto& [key, value] : data.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"HostPlatform", "HostArch", "HostLanIp", "HostHomeDir", "HostTransientSecret",
                                            "OrchestratorVersion", "OrchestratorDataDir", "OrchestratorCacheDir",
                                            "ManifestVersion", "ServiceName", "ServicePort", "ServiceDataDir",
                                            "ServiceCacheDir"}));
  // No port was set, and the data then holds the number 0 instead of leaving the member out. In a
  // template's #if, 0 counts as false.
  EXPECT_EQ(*data.find("ServicePort"), handlebars::Value(0));
  EXPECT_EQ(*data.find("ServiceDataDir"), handlebars::Value("/data/services/api"));
  EXPECT_EQ(*data.find("ServiceCacheDir"), handlebars::Value("/cache/services/api"));
  EXPECT_EQ(*data.find("ManifestVersion"), handlebars::Value("2.0"));

  s.config.as_binary()->port = 9000;
  EXPECT_EQ(*template_data(s, template_context()).find("ServicePort"), handlebars::Value(9000));
  Service site;
  site.name = "site";
  // Assigning Static replaces the binary configuration and has to come before as_static() is used.
  site.config = ServiceConfig::Static{};
  site.config.as_static()->port = 8080;
  EXPECT_EQ(*template_data(site, template_context()).find("ServicePort"), handlebars::Value(8080));

  // Path bytes that are not UTF-8 show as U+FFFD.
  TemplateContext odd = template_context();
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD in bytes, so
  // the template data stays valid text.
  odd.orchestrator_data_dir = "/data/\xff";
  EXPECT_EQ(*template_data(s, odd).find("OrchestratorDataDir"), handlebars::Value("/data/\xEF\xBF\xBD"));
}

struct TemplateCase {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

// Rendered against the data of service "api" (binary, port 9000).
const TemplateCase kCases[] = {
    {"plain text", "no templates here", "no templates here"},
    {"variable", "http://{{HostLanIp}}:{{ServicePort}}", "http://10.0.0.7:9000"},
    {"escaped", "{{HostHomeDir}}", "/home/a&amp;b &lt;c&gt; &quot;d&quot; &#x27;e&#x27; &#x60;f&#x60; &#x3D;g\\h"},
    {"triple stash", "{{{HostHomeDir}}}", kHome},
    {"ampersand", "{{&HostHomeDir}}", kHome},
    {"missing value", "[{{NoSuchValue}}][{{{Nope.deeper}}}]", "[][]"},
    {"comment", "a{{! gone }}b{{!-- also }} gone --}}c", "abc"},
    {"whitespace control", "x  {{~ServiceName~}}  y", "xapiy"},
    {"escaped tag", "\\{{ServiceName}}", "{{ServiceName}}"},
    {"if else", "{{#if ServicePort}}port{{else}}none{{/if}}", "port"},
    {"unless", "{{#unless NoSuchValue}}absent{{/unless}}", "absent"},
    {"with", "{{#with HostArch}}{{this}}{{/with}}", "amd64"},
    {"each over the root", "{{#each this}}{{#if @first}}{{@key}}={{.}}{{/if}}{{/each}}", "HostPlatform=linux"},
    {"lookup", "{{lookup this \"HostArch\"}}", "amd64"},
    {"comparison subexpression", "{{#if (eq HostPlatform \"linux\")}}L{{/if}}{{#if (ne HostArch \"amd64\")}}X{{/if}}", "L"},
    {"ordering", "{{#if (gt ServicePort 1024)}}high{{/if}}{{#if (lte ServicePort 80)}}low{{/if}}", "high"},
    {"logic", "{{#if (and ServiceName (or NoSuchValue HostArch))}}yes{{/if}}{{#if (not NoSuchValue)}}!{{/if}}", "yes!"},
    {"len", "{{len ServiceName}}", "3"},
    {"raw block", "{{{{raw}}}}{{ServiceName}}{{{{/raw}}}}", "{{ServiceName}}"},
    {"inline partial", "{{#*inline \"p\"}}<{{ServiceName}}>{{/inline}}{{> p}}", "<api>"},
};

// All templates of the table become arguments of one service, so argument i belongs to row i. A
// single failing template would make the whole rendering fail, which is why success is asserted
// before the results are compared.
TEST(Rendering, FieldsRenderWithHandlebars) {
  std::vector<std::string> templates;
  for (const auto& c : kCases) templates.emplace_back(c.text);
  Service s = binary_with_args(templates, 9000);
  ASSERT_TRUE(s.render_templates(template_context()).ok());
  const auto& args = s.config.as_binary()->args;
  for (std::size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(args[i], kCases[i].expected) << kCases[i].name;
}

TEST(Rendering, OnlyTemplateFieldsAreRendered) {
  Service bin = binary_with_args({"{{ServiceName}}"});
  bin.source = "https://{{HostLanIp}}/a.zip";
  bin.label = "{{ServiceName}}";
  bin.config.as_binary()->binary = "{{ServiceName}}";
  // Only the value of a variable is a template. The key keeps its braces, as the check below
  // shows.
  bin.config.as_binary()->env = {{"{{KEY}}", "{{HostArch}}"}};
  ASSERT_TRUE(bin.render_templates(template_context()).ok());
  EXPECT_EQ(bin.source, "https://10.0.0.7/a.zip");
  EXPECT_EQ(bin.label, "{{ServiceName}}");
  EXPECT_EQ(bin.config.as_binary()->binary, "{{ServiceName}}");
  EXPECT_EQ(bin.config.as_binary()->env, (StringMap{{"{{KEY}}", "amd64"}}));
  EXPECT_EQ(bin.config.as_binary()->args, (std::vector<std::string>{"api"}));

  Service site;
  site.name = "site";
  site.source = "{{ServiceCacheDir}}";
  site.config = ServiceConfig::Static{};
  // This pointer is taken after the assignment above, which replaced the configuration. Rendering
  // changes the strings in place, so the same pointer is used to read the results.
  auto* st = site.config.as_static();
  st->port = 8080;
  st->root_path = "/{{ServiceName}}";
  st->index_file = "{{ServiceName}}.html";
  st->runtime_config = {{"API", "http://{{HostLanIp}}:{{ServicePort}}"}};
  ASSERT_TRUE(site.render_templates(template_context()).ok());
  EXPECT_EQ(site.source, "/cache/services/site");
  EXPECT_EQ(st->root_path, "/{{ServiceName}}");
  EXPECT_EQ(st->index_file, "{{ServiceName}}.html");
  EXPECT_EQ(st->runtime_config.at("API"), "http://10.0.0.7:8080");
}

TEST(Rendering, FailureNamesTheField) {
  // The expected text is taken from the engine itself, so the test fixes the field path and the
  // wrapping but not the engine's wording.
  const handlebars::Value data = template_data(binary_with_args({}), template_context());
  const std::string broken = "{{Unclosed";
  const std::string engine_text = handlebars::render(broken, data).error().text();

  struct Case {
    std::string name;
    Service service;
    std::string path;
  };
  // Three fields are broken here: the source, env.ALSO and the second argument. Only the source
  // may be reported, because rendering stops at the first failure and starts with the source.
  Service source = binary_with_args({"fine", "{{#each}}"});
  source.source = broken;
  source.config.as_binary()->env = {{"ALSO", broken}};
  Service env = binary_with_args({"{{ServiceName}}"});
  env.config.as_binary()->env = {{"TOKEN", broken}};
  // Arguments are counted from zero. The entries at 2 and 3 are both broken, and the lower index
  // must be named.
  Service args = binary_with_args({"a", "b", broken, broken});
  Service site;
  site.name = "site";
  site.source = "s";
  site.config = ServiceConfig::Static{};
  site.config.as_static()->port = 1;
  site.config.as_static()->runtime_config = {{"API_URL", broken}};
  const Case cases[] = {
      {"source stops before env", source, "source"},
      {"env", env, "env.TOKEN"},
      {"third argument", args, "args[2]"},
      {"runtime config", site, "runtime_config.API_URL"},
  };
  // Each case is copied because rendering changes the service, while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto rendered = c.service.render_templates(template_context());
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error().kind(), OrchestratorError::Kind::Template);
    EXPECT_EQ(rendered.error().to_string(), "Template error: Failed to render " + c.path + ": " + engine_text);
  }
  // If the engine gave an empty text, the comparisons above would no longer show that its
  // explanation is passed on.
  EXPECT_EQ(engine_text.empty(), false);
}

TEST(Rendering, ValuesAndServicesAreBounded) {
  // Exactly the largest size allowed for one value, 1048576 bytes. It must pass as it is and fail
  // with one more byte.
  const std::string big(handlebars::kMaxRenderedValueBytes, 'x');
  struct Case {
    std::string name;
    Service service;
    std::string expected;
  };
  Service value_over = binary_with_args({"a"});
  value_over.config.as_binary()->env = {{"BIG", big + "y"}};
  Service value_at_limit = binary_with_args({big});
  // The source "src" counts too: one byte short of 4 MiB before the last argument.
  Service total_over = binary_with_args({big, big, big, big.substr(4), "{{ServiceName}}"});
  // For the total, 3 bytes of source, three full values and one of 1048572 make 4194303. The last
  // argument renders to "api", which brings the sum to 4194306 and past 4194304. Each value alone
  // is within its own limit, so only the total can be the cause.
  const Case cases[] = {
      {"a value past 1 MiB", value_over,
       "Template error: Failed to render env.BIG: rendered text exceeds 1048576 bytes at line 1, column 1"},
      {"a value of 1 MiB", value_at_limit, "ok"},
      {"a service past 4 MiB", total_over,
       "Template error: Failed to render args[4]: the service's rendered values exceed 4194304 bytes"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto rendered = c.service.render_templates(template_context());
    EXPECT_EQ(rendered.ok() ? "ok" : rendered.error().to_string(), c.expected);
  }

  // A cancelled rendering stops.
  const std::atomic<bool> cancelled{true};
  // The context holds only a pointer to the flag, so the flag has to live until rendering has
  // returned.
  TemplateContext stopped = template_context();
  stopped.cancelled = &cancelled;
  std::string heavy;
  // Eight nested loops over the 13 root members would mean 13^8, about 816 million, innermost
  // passes. The text itself is short, so finishing quickly depends on the flag being noticed.
  for (int i = 0; i < 8; ++i) heavy += "{{#each @root}}";
  for (int i = 0; i < 8; ++i) heavy += "{{/each}}";
  auto rendered = binary_with_args({heavy}).render_templates(stopped);
  ASSERT_FALSE(rendered.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the position that
  // follows is left open.
  EXPECT_EQ(rendered.error().to_string().rfind("Template error: Failed to render args[0]: rendering cancelled", 0), 0u);
}

// The manifest passes its own version to the templates, so "a" becomes "a-7". Each service sees
// its own name and port: "b" gives "b-81".
TEST(Rendering, ManifestRendersEveryServiceWithItsOwnData) {
  auto m = Manifest::from_json(
      R"({"version":"7","services":{"a":{"name":"a","label":"","source":"{{ServiceName}}-{{ManifestVersion}}","type":"binary"},)"
      R"("b":{"name":"b","label":"","source":"{{ServiceName}}-{{ServicePort}}","type":"static","port":81}}})");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->render_templates(context()).ok());
  EXPECT_EQ(m->services.at("a").source, "a-7");
  EXPECT_EQ(m->services.at("b").source, "b-81");
}

// ---- The reference implementation ------------------------------------------------------------

std::string to_json(const handlebars::Value& v) {
  using T = handlebars::Value::Type;
  // Writes the template data as JSON for the Node.js script. Strings and keys go through
  // nlohmann::json for quoting and escaping; containers are joined by hand, which keeps the
  // members in their order.
  switch (v.type()) {
    case T::Null: return "null";
    case T::Bool: return v.as_bool() ? "true" : "false";
    case T::Int: return std::to_string(v.as_int());
    case T::Double: return nlohmann::json(v.as_double()).dump();
    case T::String: return nlohmann::json(v.as_string()).dump();
    case T::Array: {
      std::string s = "[";
      // A length above 1 means something already follows the opening bracket, so a comma is due.
      // The object case uses the same test.
      for (const auto& item : v.as_array()) s += (s.size() > 1 ? "," : "") + to_json(item);
      return s + "]";
    }
    case T::Object: {
      std::string s = "{";
      for (const auto& [k, item] : v.as_object()) s += (s.size() > 1 ? "," : "") + nlohmann::json(k).dump() + ":" + to_json(item);
      return s + "}";
    }
  }
  return "null";
}

// The template table rendered by Handlebars for Node.js against the same service data, when the
// reference package is installed beside its script.
TEST(Rendering, MatchesReferenceImplementation) {
  const fs::path oracle = fs::path(ORVANTA_TEST_DATA).parent_path() / "utils" / "handlebars_oracle";
  // The reference renderer is optional. Without its package or without node the test is skipped,
  // not failed.
  if (!fs::exists(oracle / "node_modules" / "handlebars")) GTEST_SKIP() << "reference renderer not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";

  // Must describe the same service as the table test, name "api" and port 9000, because both
  // compare with the same expected column.
  const handlebars::Value data = template_data(binary_with_args({}, 9000), template_context());
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& c : kCases) templates.push_back(std::string(c.text));
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("orvanta-render-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before node reads it.
  std::ofstream(dir / "input.json") << "{\"context\":" << to_json(data) << ",\"templates\":" << templates.dump() << "}";
  // The single quotes keep paths with spaces together as one shell argument.
  const std::string command = "node '" + (oracle / "render.js").string() + "' '" + (dir / "input.json").string() + "' > '" +
                              (dir / "output.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The output is parsed fully into memory before the directory is removed in the next step.
  nlohmann::json results = nlohmann::json::parse(std::ifstream(dir / "output.json"));
  fs::remove_all(dir);

  // Asserted first because the loop indexes the results by table row.
  ASSERT_EQ(results.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    // A result without "output" has no text to compare, so the whole entry is printed to show what
    // the script returned instead.
    ASSERT_TRUE(results[i].contains("output")) << kCases[i].name << ": " << results[i].dump();
    EXPECT_EQ(results[i]["output"].get<std::string>(), kCases[i].expected) << kCases[i].name;
  }
}

}  // namespace
}  // namespace orvanta::manifest
