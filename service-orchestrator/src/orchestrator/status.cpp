/*
 * Renders the orchestrator's status report as JSON, describes the same shape as OpenAPI schemas,
 * and holds the small decisions that fill the report. The serialize and schema functions are
 * separate hand-written lists, so a change to a member's name or type has to be made in both. The
 * refresh decisions share one parsing helper, which keeps the enabled flag and the next refresh
 * time consistent. Nothing here keeps state between calls.
 */
#include "orchestrator/status.h"

#include <utility>

#include "document/duration.h"
#include "orchestrator/config.h"

namespace orvanta::orchestrator {
namespace {

using doc::BufferedValue;
using doc::Schema;

// Writes only the value; the caller must have written the key just before.
void write_optional_time(doc::JsonWriter& w, const std::optional<doc::UtcTime>& t) {
  if (t) {
    doc::write_time(w, *t);
  } else {
    w.null();
  }
}

Schema text_list(std::initializer_list<std::string_view> items) {
  BufferedValue list = BufferedValue::array();
  for (auto item : items) list.push(item);
  return list;
}

Schema string_property() { return BufferedValue::object({{"type", "string"}}); }

// A nullable property lists both "string" and "null" as its type, matching the null that
// write_optional_time writes for an absent time.
Schema date_time_property(bool nullable) {
  Schema s = BufferedValue::object();
  s.set("type", nullable ? BufferedValue::array({"string", "null"}) : Schema("string"));
  s.set("format", "date-time");
  return s;
}

// Both public refresh functions parse through here, so they fall back to the same interval for
// text that does not parse.
std::chrono::nanoseconds refresh_interval(std::string_view text) {
  return doc::parse_duration_or(text, kRefreshIntervalFallback);
}

}  // namespace

std::string_view to_string(OrchestratorStatusEnum status) {
  return status == OrchestratorStatusEnum::Running ? "running" : "stopped";
}

Schema orchestrator_status_enum_schema() {
  Schema s = BufferedValue::object({{"type", "string"}, {"description", "Orchestrator status enum"}});
  // These texts must stay equal to the ones to_string returns, because the JSON carries those.
  s.set("enum", text_list({"running", "stopped"}));
  return s;
}

void HostInfo::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("platform", platform);
  w.member("arch", arch);
  w.member("lan_ip", lan_ip);
  w.end_object();
}

Schema HostInfo::schema() {
  Schema s = BufferedValue::object({{"type", "object"}, {"description", "Host information"}});
  s.set("required", text_list({"platform", "arch", "lan_ip"}));
  s.set("properties", BufferedValue::object({
                          {"platform", string_property()},
                          {"arch", string_property()},
                          {"lan_ip", string_property()},
                      }));
  return s;
}

// The nested host and reconciler values write their own objects, so each needs its key written
// first. The times follow the same pattern because write_time takes the writer and not a member
// name.
void OrchestratorStatus::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("status", to_string(status));
  w.member("version", version);
  w.key("started_at");
  doc::write_time(w, started_at);
  w.key("host");
  host.serialize(w);
  w.key("reconciler");
  reconciler.serialize(w);
  w.member("manifest_refresh_enabled", manifest_refresh_enabled);
  w.key("last_manifest_refresh_at");
  write_optional_time(w, last_manifest_refresh_at);
  w.key("next_manifest_refresh_at");
  write_optional_time(w, next_manifest_refresh_at);
  w.end_object();
}

std::string OrchestratorStatus::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  serialize(w);
  return out;
}

Schema OrchestratorStatus::schema() {
  Schema s = BufferedValue::object({{"type", "object"}, {"description", "Orchestrator status information"}});
  // The two refresh times are not listed as required, although serialize writes them even when
  // they are null.
  s.set("required", text_list({"status", "version", "started_at", "host", "reconciler", "manifest_refresh_enabled"}));
  s.set("properties", BufferedValue::object({
                          {"status", doc::schema_ref("OrchestratorStatusEnum")},
                          {"version", string_property()},
                          {"started_at", date_time_property(false)},
                          {"host", doc::schema_ref("HostInfo")},
                          {"reconciler", doc::schema_ref("ReconcilerStatus")},
                          {"manifest_refresh_enabled", BufferedValue::object({{"type", "boolean"}})},
                          {"last_manifest_refresh_at", date_time_property(true)},
                          {"next_manifest_refresh_at", date_time_property(true)},
                      }));
  return s;
}

// OrchestratorStatus itself is not appended here, only the components it refers to and those that
// ReconcilerStatus brings along.
void OrchestratorStatus::schemas(doc::SchemaList& list) {
  list.emplace_back("OrchestratorStatusEnum", orchestrator_status_enum_schema());
  list.emplace_back("HostInfo", HostInfo::schema());
  list.emplace_back("ReconcilerStatus", reconciler::ReconcilerStatus::schema());
  reconciler::ReconcilerStatus::schemas(list);
}

bool manifest_refresh_enabled(std::string_view interval_text) {
  // The cast drops fractions of a second: 900 ms becomes 0 and counts as disabled, while 1500 ms
  // becomes 1 and counts as enabled.
  return std::chrono::duration_cast<std::chrono::seconds>(refresh_interval(interval_text)).count() != 0;
}

RefreshSchedule manifest_refresh_schedule(std::string_view interval_text, std::optional<doc::UtcTime> last_refresh) {
  RefreshSchedule schedule;
  const std::chrono::nanoseconds interval = refresh_interval(interval_text);
  schedule.enabled = std::chrono::duration_cast<std::chrono::seconds>(interval).count() != 0;
  // Parsed durations are never negative; a sum beyond the clock's range has no next time.
  if (schedule.enabled && last_refresh && interval.count() > 0 && *last_refresh <= doc::UtcTime::max() - interval) {
    // The full interval is added, not its whole seconds: a refresh begun at 12:00:00 with 1500 ms
    // gives 12:00:01.5.
    schedule.next = *last_refresh + interval;
  }
  return schedule;
}

OrchestratorStatusEnum status_from_liveness(bool reconciliation_loop_alive) {
  return reconciliation_loop_alive ? OrchestratorStatusEnum::Running : OrchestratorStatusEnum::Stopped;
}

// Only an absent value falls back; a detected string is returned as it is, even when empty.
std::string lan_ip_or_loopback(std::optional<std::string> detected) {
  return detected ? std::move(*detected) : std::string(kLoopbackLanIp);
}

}  // namespace orvanta::orchestrator
