/*
 * Checks how a manifest text becomes a checked and processed Manifest, from parsing through
 * validation to process_manifest. Small builders splice JSON fragments into whole manifests, and
 * each result is compared with the exact display text of the error or with an empty string for
 * success. The validation tests fix which fault is reported when several are present, and they
 * also call the dependency search directly to see its working sets. The processing tests compare
 * the two manifests that come out: one with variants chosen but templates kept, the other with
 * overrides applied and templates rendered.
 */
#include "manifest/processing.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "manifest/host_context.h"
#include "utils/logging.h"

namespace orvanta::manifest {
namespace {

// A binary service object with the given extra members (each starting with a comma).
std::string binary(std::string_view extra = "") {
  // The raw string ends inside the object and the brace is added last, so an extra without its
  // leading comma would give broken JSON. No "name" is written, which lets tests see the name
  // being taken from the key.
  return R"({"label":"","source":"https://example.test/app.zip","type":"binary","binary":"app")" + std::string(extra) + "}";
}
// The same comma rule holds here. The port is already present, so extras should not add a second
// one.
std::string site(std::string_view extra = "") {
  return R"({"label":"","source":"https://example.test/site.zip","type":"static","port":8080)" + std::string(extra) + "}";
}
// Both arguments are pasted in unescaped. Empty services give "services":{}, which is a valid
// manifest, and a version passed as "" gives an empty version string rather than a missing member.
std::string manifest_json(std::string_view services, std::string_view version = "1.0") {
  return R"({"version":")" + std::string(version) + R"(","services":{)" + std::string(services) + "}}";
}

// Folding success into an empty string lets one table column hold both accepted and rejected
// inputs.
std::string outcome(std::string_view text) {
  auto parsed = Manifest::parse(text);
  return parsed ? std::string() : parsed.error().to_string();
}

// Several rows hold two faults on purpose, and the expected text shows which check runs first. An
// empty version hides an empty source and port 0, an empty source hides port 0, and a dependency
// on the absent 'nowhere' hides the loop of 'a' on itself.
TEST(ManifestValidation, ReportsTheFirstFaultInCheckOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // display text; empty: valid
  };
  // One byte past the limit of 255; the row with 255 bytes is accepted. The message shows only the
  // first 64 bytes, followed by dots and the full length.
  const std::string long_key(256, 'k');
  const Case cases[] = {
      {"valid", manifest_json(R"("web":)" + binary() + R"(,"site":)" + site()), ""},
      {"no services", manifest_json(""), ""},
      {"empty version wins over faulty services", manifest_json(R"("web":{"label":"","source":"","type":"static","port":0})", ""),
       "Manifest error: Manifest version cannot be empty"},
      // Service names become path components.
      {"empty key", manifest_json(R"("":)" + binary()), "Manifest error: Service name cannot be empty"},
      {"dot", manifest_json(R"(".":)" + binary()), "Manifest error: Invalid service name '.': '.' and '..' are not allowed"},
      {"dot dot", manifest_json(R"("..":)" + binary()), "Manifest error: Invalid service name '..': '.' and '..' are not allowed"},
      {"parent path", manifest_json(R"("../x":)" + binary()), "Manifest error: Invalid service name '../x': must not contain '/'"},
      {"slash", manifest_json(R"("a/b":)" + binary()), "Manifest error: Invalid service name 'a/b': must not contain '/'"},
      {"backslash", manifest_json(R"("a\\b":)" + binary()), "Manifest error: Invalid service name 'a\\b': must not contain '\\'"},
      {"colon", manifest_json(R"("c:x":)" + binary()), "Manifest error: Invalid service name 'c:x': must not contain ':'"},
      {"nul", manifest_json(R"("a\u0000b":)" + binary()),
       "Manifest error: Invalid service name 'a\\x00b': must not contain a NUL character"},
      {"line break", manifest_json(R"("a\nb":)" + binary()),
       "Manifest error: Invalid service name 'a\\x0ab': must not contain control characters"},
      {"too long", manifest_json("\"" + long_key + "\":" + binary()),
       "Manifest error: Invalid service name '" + std::string(64, 'k') + "...': longer than 255 bytes (256 bytes)"},
      {"longest allowed", manifest_json("\"" + std::string(255, 'k') + "\":" + binary()), ""},
      {"dots inside a name", manifest_json(R"("web..v2":)" + binary()), ""},
      {"name differs from key", manifest_json(R"("web":)" + binary(R"(,"name":"other")")),
       "Manifest error: Service 'web' has name 'other', which differs from its key"},
      {"name equal to key", manifest_json(R"("web":)" + binary(R"(,"name":"web")")), ""},
      // Per service.
      {"empty source before port",
       manifest_json(R"("web":{"label":"","source":"","type":"static","port":0})"),
       "Manifest error: Service 'web' must have a 'source' field"},
      {"static port 0", manifest_json(R"("web":{"label":"","source":"s","type":"static","port":0})"),
       "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
      {"binary without binary or variants", manifest_json(R"("web":{"label":"","source":"s","type":"binary","port":0})"),
       "Manifest error: Service 'web' of type 'binary' must have 'binary' field or variants"},
      {"binary with empty variants", manifest_json(R"("web":{"label":"","source":"s","type":"binary","variants":{}})"), ""},
      {"binary with empty binary", manifest_json(R"("web":{"label":"","source":"s","type":"binary","binary":""})"), ""},
      {"binary port 0", manifest_json(R"("web":)" + binary(R"(,"port":0)")),
       "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
      {"binary without port", manifest_json(R"("web":)" + binary()), ""},
      {"bad restart delay", manifest_json(R"("web":)" + binary(R"(,"restart":{"delay":"abc"})")),
       "Manifest error: Service 'web': Configuration error: Invalid restart delay configuration 'abc': expected number at 0"},
      {"bad restart max_delay", manifest_json(R"("web":)" + binary(R"(,"restart":{"delay":"1h 30m","max_delay":"10"})")),
       "Manifest error: Service 'web': Configuration error: Invalid restart max_delay configuration '10': time unit needed, "
       "for example 10sec or 10ms"},
      {"restart delays with fraction and sum", manifest_json(R"("web":)" + binary(R"(,"restart":{"delay":"1.5h","max_delay":"0"})")),
       ""},
      {"five minutes in capitals is months", manifest_json(R"("web":)" + binary(R"(,"restart":{"delay":"5M"})")), ""},
      {"S is no unit", manifest_json(R"("web":)" + binary(R"(,"restart":{"delay":"5S"})")),
       "Manifest error: Service 'web': Configuration error: Invalid restart delay configuration '5S': unknown time unit \"S\", "
       "supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and few variations)"},
      // Dependencies.
      {"dependency differing in case", manifest_json(R"("db":)" + binary() + R"(,"web":)" + binary(R"(,"depends_on":["Db"])")),
       "Manifest error: Service 'web' depends on 'Db' which does not exist in manifest"},
      {"missing dependency before a cycle",
       manifest_json(R"("a":)" + binary(R"(,"depends_on":["a"])") + R"(,"web":)" + binary(R"(,"depends_on":["nowhere"])")),
       "Manifest error: Service 'web' depends on 'nowhere' which does not exist in manifest"},
      {"self dependency", manifest_json(R"("web":)" + binary(R"(,"depends_on":["web"])")),
       "Manifest error: Circular dependency detected: web -> web"},
      {"diamond", manifest_json(R"("a":)" + binary(R"(,"depends_on":["b","c"])") + R"(,"b":)" + binary(R"(,"depends_on":["d"])") +
                                R"(,"c":)" + binary(R"(,"depends_on":["d"])") + R"(,"d":)" + binary()),
       ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows, and the
  // trace gives the name of the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.error);
  }
}

// This text is not JSON, so it reaches validation through the YAML reading. The error must read
// the same as in the JSON row for the same key.
TEST(ManifestValidation, FaultyServiceFromYaml) {
  EXPECT_EQ(outcome("version: '1'\nservices:\n  ../x:\n    label: ''\n    source: s\n    type: binary\n    binary: app\n"),
            "Manifest error: Invalid service name '../x': must not contain '/'");
}

// from_json accepts this cyclic manifest, because reading alone does not validate; the cycle only
// shows up in the search and in validate().
TEST(ManifestValidation, ThreeServiceCycleNamesTheClosingEdge) {
  Manifest m = Manifest::from_json(manifest_json(R"("a":)" + binary(R"(,"depends_on":["b"])") + R"(,"b":)" +
                                                 binary(R"(,"depends_on":["c"])") + R"(,"c":)" + binary(R"(,"depends_on":["a"])")))
                   .value();
  // The caller owns both sets. The first collects names the search has reached, the second holds
  // the chain being followed at the moment.
  std::unordered_set<std::string> visited, path;
  // Starting at a, the search goes to b and then c, whose dependency a is still on the current
  // chain. Only that last edge is returned, not the whole loop.
  EXPECT_EQ(find_dependency_cycle("a", m, visited, path), "c -> a");
  EXPECT_EQ(visited, (std::unordered_set<std::string>{"a", "b", "c"}));

  // Whichever service the search starts from, the edge found closes the cycle.
  auto error = m.validate();
  ASSERT_FALSE(error.ok());
  const std::vector<std::string> edges = {"Manifest error: Circular dependency detected: a -> b",
                                          "Manifest error: Circular dependency detected: b -> c",
                                          "Manifest error: Circular dependency detected: c -> a"};
  EXPECT_NE(std::find(edges.begin(), edges.end(), error.error().to_string()), edges.end()) << error.error().to_string();
}

// Calls the search directly, since validate() would reject the unknown 'ghost' as a missing
// dependency first. Listing b twice checks that a second visit to a finished service is not taken
// for a cycle.
TEST(ManifestValidation, SearchSkipsFinishedServicesAndUnknownNames) {
  Manifest m = Manifest::from_json(manifest_json(R"("a":)" + binary(R"(,"depends_on":["b","b"])") + R"(,"b":)" +
                                                 binary(R"(,"depends_on":["ghost"])")))
                   .value();
  std::unordered_set<std::string> visited, path;
  EXPECT_EQ(find_dependency_cycle("a", m, visited, path), std::nullopt);
  // An unknown name is still marked as visited, although it has no service and so leads nowhere.
  EXPECT_EQ(visited, (std::unordered_set<std::string>{"a", "b", "ghost"}));
  // After a search without a cycle the chain must be fully unwound; a name left behind could make
  // a later search that shares the set see a false cycle.
  EXPECT_TRUE(path.empty());
}

// Runs `fn` on a thread with a small stack, where a recursive search over a long chain would
// overflow.
template <typename Fn>
void on_small_stack(Fn fn) {
  // The size has to be set in the attributes before pthread_create, because it cannot be changed
  // for a running thread. 256 KiB is far below the usual default of several megabytes on Linux.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so this lambda captures nothing and receives
  // the callable through its void pointer argument.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  // The thread gets the address of the local fn, which stays valid only because the join below
  // comes before this function returns. A failed ASSERT leaves just this helper, not the calling
  // test.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  // Joining also makes the results written by the thread visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds a ring of 30000 services and validates it on the small stack, first closed and then cut
// open. Both outcomes matter: the closed ring must end in an error and the open chain must be
// walked to its end.
TEST(ManifestValidation, DeepDependencyChainDoesNotExhaustTheStack) {
  constexpr int kServices = 30000;
  Manifest m;
  m.version = "1";
  for (int i = 0; i < kServices; ++i) {
    Service s;
    s.name = "s" + std::to_string(i);
    s.source = "src";
    // A new Service already holds the binary configuration, so as_binary() is not null here.
    s.config.as_binary()->binary = "app";
    // The modulo closes the ring: s0 depends on s1, and s29999 depends on (29999 + 1) % 30000,
    // which is s0.
    s.depends_on = {"s" + std::to_string((i + 1) % kServices)};
    m.services.emplace(s.name, std::move(s));
  }
  std::string cyclic;
  bool acyclic = false;
  // Only the two validations need the small stack. Results go into captured locals and are checked
  // afterwards on the test's own thread.
  on_small_stack([&] {
    auto result = m.validate();
    cyclic = result ? "" : result.error().to_string();
    // Removing one edge turns the ring into a chain from s1 through s29999 to s0, which is still
    // 29999 edges deep but has no cycle.
    m.services.at("s0").depends_on.clear();
    acyclic = m.validate().ok();
  });
  // The reported edge depends on where the search started, so only the text up to the first letter
  // of a service name is compared.
  EXPECT_TRUE(cyclic.starts_with("Manifest error: Circular dependency detected: s")) << cyclic;
  EXPECT_TRUE(acyclic);
}

TEST(ManifestParsing, JsonFirstThenYaml) {
  // JSON is also YAML; the JSON reading wins.
  Manifest json = Manifest::parse(manifest_json(R"("web":)" + binary())).value();
  EXPECT_EQ(json.version, "1.0");
  // The text has no "name" member; the reader fills it from the key. The YAML half below checks
  // the same.
  EXPECT_EQ(json.services.at("web").name, "web");

  Manifest yaml = Manifest::parse("version: '2'\nservices:\n  web:\n    label: Web\n    source: s\n    type: binary\n    binary: app\n")
                      .value();
  EXPECT_EQ(yaml.version, "2");
  EXPECT_EQ(yaml.services.at("web").name, "web");
  EXPECT_EQ(yaml.services.at("web").label, "Web");

  // Valid JSON that breaks the record fails both readings; only the YAML reader's text is shown.
  const std::string broken = R"({"version":"1","services":[]})";
  // "services" is an array where an object is needed, so the syntax is fine and the failure comes
  // from the record's shape.
  auto failed = Manifest::parse(broken);
  ASSERT_FALSE(failed.ok());
  // The public error is an OrchestratorError whose kind adds the "Manifest error: " prefix in
  // to_string(); message() leaves the prefix out, as the next check relies on.
  EXPECT_EQ(failed.error().kind(), OrchestratorError::Kind::Manifest);
  EXPECT_EQ(failed.error().message(), "Failed to parse as JSON or YAML: " + Manifest::from_yaml(broken).error().message);
  // Proves that the two readers word this failure differently. If their texts were equal, the
  // check above could not tell which one was shown.
  EXPECT_NE(Manifest::from_yaml(broken).error().message, Manifest::from_json(broken).error().message);

  // The unclosed bracket breaks both syntaxes. The rest of the message comes from the YAML parser,
  // so only the fixed beginning is compared.
  auto garbage = parse_manifest_text("{ not: [ closed");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().to_string().starts_with("Manifest error: Failed to parse as JSON or YAML: ")) << garbage.error().to_string();
}

TEST(ManifestParsing, LogsAtDebugLevel) {
  // The capture has to exist before the call, or the record would be written before anything is
  // listening.
  logging::Capture capture;
  (void)Manifest::parse(manifest_json(""));
  EXPECT_TRUE(capture.contains("orvanta::manifest::manifest", spdlog::level::debug, "Parsing manifest string"));
}

TEST(ManifestParsing, ServiceNameCheckStandsAlone) {
  // Letters, digits, '-' and '_' pass, and so do the non-ASCII letters below: their UTF-8 bytes
  // are all 0x80 or above and must not be taken for control characters.
  EXPECT_TRUE(check_service_name("web-ui_2").ok());
  EXPECT_TRUE(check_service_name("ünïcödé").ok());
  // Control characters would forge log lines; they are shown escaped.
  EXPECT_EQ(check_service_name("a\nb").error().message(), "Invalid service name 'a\\x0ab': must not contain control characters");
  // DEL lies above the printable ASCII range, so a check for bytes below 0x20 alone would miss it.
  EXPECT_EQ(check_service_name("a\x7f").error().message(), "Invalid service name 'a\\x7f': must not contain control characters");
  // In this literal the \t is one tab followed by "here", hence \x09 in front of "here" in the
  // message.
  EXPECT_EQ(check_service_name("tab\there").error().message(),
            "Invalid service name 'tab\\x09here': must not contain control characters");
  EXPECT_EQ(check_service_name("..").error().to_string(), "Manifest error: Invalid service name '..': '.' and '..' are not allowed");
  // A shortened name is cut at a character boundary.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  // Each é takes two bytes, so 200 of them make 400 bytes, and a cut at 64 falls cleanly after the
  // 32nd.
  EXPECT_EQ(check_service_name(accents).error().message(),
            "Invalid service name '" + accents.substr(0, 64) + "...': longer than 255 bytes (400 bytes)");
  // The leading x shifts every é by one byte. A cut at 64 would now split the 32nd é, so the text
  // stops at 63 bytes: x and 31 whole letters.
  std::string odd = "x" + accents;
  EXPECT_EQ(check_service_name(odd).error().message(),
            "Invalid service name '" + odd.substr(0, 63) + "...': longer than 255 bytes (401 bytes)");
}

// ---- process_manifest ------------------------------------------------------------------------

ManifestContext context() { return testing::linux_host(); }

// Follows one binary service with a linux variant and one static site through the whole
// processing. It shows that the variant is chosen first, then overrides are applied, and templates
// are rendered last.
TEST(ProcessManifest, SelectedKeepsTemplatesResolvedHasEverythingApplied) {
  const Manifest input = Manifest::from_json(manifest_json(
                                                 R"("api-server":{"label":"","source":"https://{{HostLanIp}}/api.zip","type":"binary",)"
                                                 R"("env":{"HOME_DIR":"{{HostHomeDir}}"},"args":["--port={{ServicePort}}"],)"
                                                 R"("variants":{"linux":{"type":"binary","binary":"api","port":9000,)"
                                                 R"("env":{"DATA":"{{ServiceDataDir}}"},"args":["--v={{ManifestVersion}}"]}}},)"
                                                 R"("site":)" +
                                                 site(R"(,"runtime_config":{"API":"http://{{HostLanIp}}:9000"})")))
                             .value();
  // Kept to prove after the call that processing works on its own copies and leaves the input as
  // it was.
  const Manifest before = input;

  ManifestContext ctx = context();
  ServiceOverrides overrides;
  // The override values contain templates themselves. They come out rendered below, which holds
  // only if overrides are merged before rendering.
  overrides.services["api-server"].env = {{"EXTRA", "{{HostArch}}"}};
  overrides.services["api-server"].args = {"--secret={{HostTransientSecret}}"};
  // A static service has no env or args to override, so this entry should cause a warning and
  // nothing else. The entry for "absent" matches no service and must not make processing fail.
  overrides.services["site"].env = {{"IGNORED", "1"}};
  overrides.services["absent"].args = {"x"};
  ctx.service_overrides = overrides;

  logging::Capture capture;
  auto processed = process_manifest(input, ctx);
  ASSERT_TRUE(processed.ok()) << processed.error().to_string();
  EXPECT_EQ(input, before);

  const Service& selected = processed->selected.services.at("api-server");
  EXPECT_EQ(selected.name, "api-server");
  // The empty label is filled in from the name: "api-server" becomes "Api Server".
  EXPECT_EQ(selected.label, "Api Server");
  // Once a variant is chosen the list of variants is dropped, so the selected manifest describes a
  // single configuration.
  EXPECT_EQ(selected.variants, std::nullopt);
  EXPECT_EQ(selected.source, "https://{{HostLanIp}}/api.zip");
  ASSERT_NE(selected.config.as_binary(), nullptr);
  EXPECT_EQ(selected.config.as_binary()->binary, "api");
  // The variant replaces the top-level settings instead of merging with them: HOME_DIR and the
  // --port argument are both gone.
  EXPECT_EQ(selected.config.as_binary()->env, (StringMap{{"DATA", "{{ServiceDataDir}}"}}));
  EXPECT_EQ(selected.config.as_binary()->args, (std::vector<std::string>{"--v={{ManifestVersion}}"}));

  const Service& resolved = processed->resolved.services.at("api-server");
  EXPECT_EQ(resolved.source, "https://192.168.1.20/api.zip");
  // The override adds EXTRA beside the variant's DATA. For args, the override's entries are
  // appended after the variant's own, so the order of the list below matters.
  EXPECT_EQ(resolved.config.as_binary()->env,
            (StringMap{{"DATA", "/var/lib/orvanta/services/api-server"}, {"EXTRA", "amd64"}}));
  EXPECT_EQ(resolved.config.as_binary()->args,
            (std::vector<std::string>{"--v=1.0", "--secret=0b7c8a4e-1f2d-4c3b-9a8e-7d6c5b4a3f21"}));
  EXPECT_EQ(processed->resolved.services.at("site").config.as_static()->runtime_config.at("API"), "http://192.168.1.20:9000");
  // The same site value still has its template in the selected manifest, so rendering did not leak
  // from one result into the other.
  EXPECT_EQ(processed->selected.services.at("site").config.as_static()->runtime_config.at("API"), "http://{{HostLanIp}}:9000");
  EXPECT_TRUE(capture.contains("orvanta::manifest::service", spdlog::level::warn,
                               "Service overrides do not apply to Static services (service: site)"));

  // Without overrides the resolved manifest differs from the selected one only by rendering.
  ctx.service_overrides.reset();
  auto plain = process_manifest(input, ctx);
  ASSERT_TRUE(plain.ok());
  Manifest rendered = plain->selected;
  ASSERT_TRUE(rendered.render_templates(ctx).ok());
  EXPECT_EQ(plain->resolved, rendered);
  EXPECT_EQ(plain->resolved.services.at("api-server").config.as_binary()->args, (std::vector<std::string>{"--v=1.0"}));
}

// Puts a service straight into the map, past parse() and its validation, to show that
// process_manifest checks keys and names itself.
TEST(ProcessManifest, NamesAreCheckedWhateverTheRoute) {
  // A manifest built in code or posted as a structure is not validated, but its names are.
  Manifest input = Manifest::from_json(manifest_json(R"("web":)" + binary())).value();
  // A copy is needed because clear() destroys the service in the map. Its name is still "web"
  // under the key "../x", so the first error also shows that the key's form is checked before key
  // and name are compared.
  auto service = input.services.at("web");
  input.services.clear();
  input.services.emplace("../x", service);
  auto processed = process_manifest(input, context());
  ASSERT_FALSE(processed.ok());
  EXPECT_EQ(processed.error().to_string(), "Manifest error: Invalid service name '../x': must not contain '/'");

  input.services.clear();
  service.name = "other";
  input.services.emplace("web", service);
  EXPECT_EQ(process_manifest(input, context()).error().to_string(),
            "Manifest error: Service 'web' has name 'other', which differs from its key");
}

TEST(ProcessManifest, RenderingFailureReturnsOnlyTheError) {
  // The #if block is never closed. Reading the manifest does not look into templates, so the fault
  // only appears when the value is rendered.
  const Manifest input = Manifest::from_json(manifest_json(R"("web":)" + binary(R"(,"env":{"BAD":"{{#if x}}"})"))).value();
  auto processed = process_manifest(input, context());
  ASSERT_FALSE(processed.ok());
  // A rendering fault has its own kind, and its message names the field together with the
  // variable's key.
  EXPECT_EQ(processed.error().kind(), OrchestratorError::Kind::Template);
  EXPECT_TRUE(processed.error().message().starts_with("Failed to render env.BAD: ")) << processed.error().message();
}

}  // namespace
}  // namespace orvanta::manifest
