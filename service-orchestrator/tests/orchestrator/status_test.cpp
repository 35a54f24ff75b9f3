/*
 * These tests pin down the orchestrator's status record: its exact JSON, its schema texts and the
 * small decisions that fill it. Records are built by hand from fixed times and compared as whole
 * strings, so a change in member order, null handling or time format shows up. The schedule tests
 * run without a loop or a clock, deriving the next refresh from an interval text and the last
 * refresh time. No orchestrator is started, and the tests share no state.
 */
#include "orchestrator/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta::orchestrator {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because a fatal assertion is allowed only in functions that return void. A malformed
// literal is reported with its text, and the default time is returned so that the result is not
// dereferenced.
doc::UtcTime at(std::string_view text) {
  auto t = doc::parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : doc::UtcTime{};
}

// The writer appends to the string it was given, so out has to be declared before it and read only
// after serialize.
std::string compact(const HostInfo& host) {
  std::string out;
  doc::JsonWriter w(out);
  host.serialize(w);
  return out;
}

// Every optional time is filled in with a distinct value, so two swapped members would change the
// text. The counts agree with each other: one running and one starting make two in total.
OrchestratorStatus fixed_status() {
  OrchestratorStatus s;
  s.status = OrchestratorStatusEnum::Running;
  s.started_at = at("2025-03-01T12:00:00.250Z");
  s.host = {"linux", "amd64", "192.168.1.20"};
  s.reconciler.status = reconciler::ReconcilerStatusEnum::Running;
  s.reconciler.manifest_version = "1.2";
  s.reconciler.last_reconciliation_at = at("2025-03-01T12:10:00Z");
  s.reconciler.next_reconciliation_at = at("2025-03-01T12:10:05Z");
  s.reconciler.services_total = 2;
  s.reconciler.services_running = 1;
  s.reconciler.services_starting = 1;
  s.manifest_refresh_enabled = true;
  s.last_manifest_refresh_at = at("2025-03-01T12:05:00Z");
  s.next_manifest_refresh_at = at("2025-03-01T12:10:00Z");
  return s;
}

TEST(OrchestratorStatus, JsonOfAFixedRecord) {
  // Times show a fraction only when there is one: the start prints as 12:00:00.250Z, the whole
  // seconds without decimals. The version was not set by the helper, so it comes from the record's
  // default.
  EXPECT_EQ(fixed_status().to_json(),
            R"({"status":"running","version":"0.1.2","started_at":"2025-03-01T12:00:00.250Z",)"
            R"("host":{"platform":"linux","arch":"amd64","lan_ip":"192.168.1.20"},)"
            R"("reconciler":{"status":"running","manifest_version":"1.2",)"
            R"("last_reconciliation_at":"2025-03-01T12:10:00Z","next_reconciliation_at":"2025-03-01T12:10:05Z",)"
            R"("services_total":2,"services_running":1,)"
            R"("services_stopped":0,"services_failed":0,"services_starting":1,"services_downloading":0,)"
            R"("services_initializing":0,"services_not_supported":0},)"
            R"("manifest_refresh_enabled":true,"last_manifest_refresh_at":"2025-03-01T12:05:00Z",)"
            R"("next_manifest_refresh_at":"2025-03-01T12:10:00Z"})");
}

TEST(OrchestratorStatus, AbsentTimesAreNullNeverLeftOut) {
  // Everything but the start time and host keeps its default, which also fixes the defaults
  // themselves: stopped, zero counts and refresh disabled.
  OrchestratorStatus s;
  s.started_at = at("2025-03-01T12:00:00Z");
  s.host = {"linux", "arm64", "127.0.0.1"};
  EXPECT_EQ(s.to_json(),
            R"({"status":"stopped","version":"0.1.2","started_at":"2025-03-01T12:00:00Z",)"
            R"("host":{"platform":"linux","arch":"arm64","lan_ip":"127.0.0.1"},)"
            R"("reconciler":{"status":"stopped","manifest_version":null,"last_reconciliation_at":null,)"
            R"("next_reconciliation_at":null,"services_total":0,"services_running":0,"services_stopped":0,)"
            R"("services_failed":0,"services_starting":0,"services_downloading":0,"services_initializing":0,)"
            R"("services_not_supported":0},)"
            R"("manifest_refresh_enabled":false,"last_manifest_refresh_at":null,"next_manifest_refresh_at":null})");
}

TEST(OrchestratorStatus, HostTextIsEscaped) {
  // The host values contain one quote and one backslash each in memory. The raw string shows the
  // bytes expected on output, where each has gained a backslash in front.
  EXPECT_EQ(compact(HostInfo{"li\"nux", "a\\b", "10.0.0.1"}),
            R"({"platform":"li\"nux","arch":"a\\b","lan_ip":"10.0.0.1"})");
}

TEST(OrchestratorStatusSchemas, ComponentTexts) {
  EXPECT_EQ(doc::write_schema(orchestrator_status_enum_schema()),
            R"({"type":"string","description":"Orchestrator status enum","enum":["running","stopped"]})");
  // The required list follows the order in which the record is written, while the properties are
  // sorted by name, so arch comes first there although platform is written first.
  EXPECT_EQ(doc::write_schema(HostInfo::schema()),
            R"({"type":"object","description":"Host information","required":["platform","arch","lan_ip"],)"
            R"("properties":{"arch":{"type":"string"},"lan_ip":{"type":"string"},"platform":{"type":"string"}}})");
  // The two refresh times are left out of the required list and allow null, although the writer
  // emits them even when they are absent. Nested records appear as references, so their components
  // must be supplied separately.
  EXPECT_EQ(doc::write_schema(OrchestratorStatus::schema()),
            R"({"type":"object","description":"Orchestrator status information",)"
            R"("required":["status","version","started_at","host","reconciler","manifest_refresh_enabled"],)"
            R"("properties":{"host":{"$ref":"#/components/schemas/HostInfo"},)"
            R"("last_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},)"
            R"("manifest_refresh_enabled":{"type":"boolean"},)"
            R"("next_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},)"
            R"("reconciler":{"$ref":"#/components/schemas/ReconcilerStatus"},)"
            R"("started_at":{"type":"string","format":"date-time"},)"
            R"("status":{"$ref":"#/components/schemas/OrchestratorStatusEnum"},)"
            R"("version":{"type":"string"}}})");
}

// The collector adds the components that the status schema refers to, directly or through the
// reconciler, but not the status schema itself, which its user has to add.
TEST(OrchestratorStatusSchemas, CollectorAppendsInOrder) {
  doc::SchemaList list;
  OrchestratorStatus::schemas(list);
  std::vector<std::string> names;
  for (const auto& [name, schema] : list) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"OrchestratorStatusEnum", "HostInfo", "ReconcilerStatus",
                                             "ReconcilerStatusEnum"}));
  // The nested entries must be the reconciler's own schemas, so a copy that drifted from them
  // would fail here.
  EXPECT_EQ(doc::write_schema(list[2].second), doc::write_schema(reconciler::ReconcilerStatus::schema()));
  EXPECT_EQ(doc::write_schema(list[3].second), doc::write_schema(reconciler::reconciler_status_enum_schema()));
}

TEST(RefreshSchedule, FromIntervalTextAndLastRefresh) {
  const doc::UtcTime noon = at("2025-03-01T12:00:00Z");
  struct Case {
    std::string_view interval;
    std::optional<doc::UtcTime> last;
    RefreshSchedule expected;
  };
  // Each expectation holds the enabled flag and the next time. Five minutes after noon gives
  // 12:05:00, and 1.5s keeps its half second. 500ms counts as disabled, just like zero, whereas
  // text that does not parse, the empty one included, stays enabled with the fallback. 250 years
  // after noon would fall in 2275, so refresh stays enabled but no next time is given.
  const std::vector<Case> cases = {
      {"5m", std::nullopt, {true, std::nullopt}},
      {"5m", noon, {true, at("2025-03-01T12:05:00Z")}},
      {"1.5s", noon, {true, at("2025-03-01T12:00:01.500Z")}},
      {"0s", noon, {false, std::nullopt}},
      {"500ms", noon, {false, std::nullopt}},
      {"0", std::nullopt, {false, std::nullopt}},
      {"not a duration", noon, {true, at("2025-03-01T12:05:00Z")}},  // 300 s fallback
      {"", noon, {true, at("2025-03-01T12:05:00Z")}},
      {"250y", noon, {true, std::nullopt}},  // beyond the representable times
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_refresh_schedule(c.interval, c.last), c.expected) << c.interval;
    // The flag is also available without a last refresh time, and both functions must agree on
    // every text, or the status could contradict itself.
    EXPECT_EQ(manifest_refresh_enabled(c.interval), c.expected.enabled) << c.interval;
  }
}

TEST(StatusDecisions, LivenessAndLanIp) {
  EXPECT_EQ(status_from_liveness(true), OrchestratorStatusEnum::Running);
  EXPECT_EQ(status_from_liveness(false), OrchestratorStatusEnum::Stopped);
  EXPECT_EQ(to_string(OrchestratorStatusEnum::Running), "running");
  EXPECT_EQ(to_string(OrchestratorStatusEnum::Stopped), "stopped");
  // An unknown address becomes the loopback address, so the host record has text to show even
  // then.
  EXPECT_EQ(lan_ip_or_loopback(std::nullopt), "127.0.0.1");
  EXPECT_EQ(lan_ip_or_loopback("10.1.2.3"), "10.1.2.3");
}

}  // namespace
}  // namespace orvanta::orchestrator
