/*
 * Converts the reconciler's service records to and from JSON, describes them as JSON schemas, and
 * pairs manifest services with discovered instances. Each reader loops over a RecordReader that
 * yields an index into a field table, so table order, switch cases and the lists given to finish
 * must change together. InstanceMarker nests the process, static, health and restart records, and
 * ServiceStatus::from_marker turns one into a status that ServiceInstance can report beside the
 * manifest entry. Serializing throws InvalidPathText on a path that is not UTF-8, which
 * write_marker_json and to_json turn into an error result. Cross-field rules live in
 * InstanceMarker::validate, which deserialize does not call.
 */
#include "reconciler/types.h"

#include <array>

#include <fmt/format.h>

#include "manifest/processing.h"

namespace orvanta::reconciler {
namespace {

using doc::BufferedValue;
using doc::ReadError;
using doc::RecordReader;
using doc::Schema;

// A field that may be null: JSON null reads as absent.
std::optional<UtcTime> read_optional_time(doc::Reader& r) {
  // Peeking leaves the null in the reader, so it still has to be skipped before returning;
  // otherwise the next read would start on it.
  if (r.peek_absent()) {
    r.skip();
    return std::nullopt;
  }
  return doc::read_time(r);
}

// Writes exactly one value in either case. Callers have already written the key, so an absent time
// must still produce a null rather than nothing.
void write_optional_time(doc::JsonWriter& w, const std::optional<UtcTime>& t) {
  if (t) {
    doc::write_time(w, *t);
  } else {
    w.null();
  }
}

std::string debug_optional_time(const std::optional<UtcTime>& t) {
  return t ? "Some(" + doc::format_rfc3339(*t) + ")" : std::string("None");
}

// ---- Schema building blocks ------------------------------------------------------------------

Schema type_list(std::string_view a, std::string_view b) { return BufferedValue::array({a, b}); }

Schema text_list(std::initializer_list<std::string_view> items) {
  BufferedValue list = BufferedValue::array();
  for (auto item : items) list.push(item);
  return list;
}

// An unsigned 32-bit (or narrower) integer: type integer, format int32, minimum 0.0.
Schema u32_property(std::string_view description, bool nullable = false) {
  // With nullable set, type becomes the pair integer and null instead of a single word. An empty
  // description leaves that key out altogether, as in the two property builders below.
  Schema s = BufferedValue::object();
  s.set("type", nullable ? type_list("integer", "null") : Schema("integer"));
  s.set("format", "int32");
  if (!description.empty()) s.set("description", description);
  s.set("minimum", 0.0);
  return s;
}

Schema date_time_property(std::string_view description, bool nullable) {
  Schema s = BufferedValue::object();
  s.set("type", nullable ? type_list("string", "null") : Schema("string"));
  s.set("format", "date-time");
  if (!description.empty()) s.set("description", description);
  return s;
}

Schema string_property(std::string_view description, bool nullable) {
  Schema s = BufferedValue::object();
  s.set("type", nullable ? type_list("string", "null") : Schema("string"));
  if (!description.empty()) s.set("description", description);
  return s;
}

Schema string_enum(std::string_view description, std::initializer_list<std::string_view> values) {
  Schema s = BufferedValue::object();
  s.set("type", "string");
  s.set("description", description);
  s.set("enum", text_list(values));
  return s;
}

// ---- Field tables --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 9> kMarkerFields = {
    "service_name", "service_type", "service_runtime_hash", "process", "static_info",
    "health", "restart", "created_at", "updated_at"};
// Positions here are the case numbers in ProcessInfo::deserialize, the required indices passed to
// finish, and the values cast to ProcessInfoField. Inserting a name in the middle shifts all
// three: port is 1 today, and a new entry before it would send port values to the wrong branch.
constexpr std::array<std::string_view, 8> kProcessFields = {
    "pid", "port", "binary_path", "env", "args", "started_at", "stdout_path", "stderr_path"};
constexpr std::array<std::string_view, 4> kStaticFields = {"port", "extracted_path", "root_path", "mounted_at"};
constexpr std::array<std::string_view, 4> kRestartFields = {"count", "last_restart", "next_eligible",
                                                            "consecutive_failures"};
// The members status and status_reason are left out of this table, so HealthInfo::deserialize
// receives them through its default branch and hands them to HealthStatus::deserialize.
constexpr std::array<std::string_view, 3> kHealthFields = {"consecutive_failures", "last_check", "next_check"};

// Returns the position of key in the table, or -1 when no entry matches. For example, "root_path"
// in kStaticFields gives 2. The comparison is exact, so case matters.
template <std::size_t N>
int find_field(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::string_view kPathExpected = "path string";

std::string read_path(doc::Reader& r) { return r.read_text(kPathExpected); }

// ---- Health status from its set-aside members -------------------------------------------------

constexpr std::array<std::string_view, 3> kHealthWords = {"unknown", "healthy", "unhealthy"};
// Runs parallel to kHealthWords and is indexed by the same Kind value. These names appear only in
// error messages, never in the JSON that is written.
constexpr std::array<std::string_view, 3> kHealthVariantNames = {"HealthStatus::Unknown", "HealthStatus::Healthy",
                                                                 "HealthStatus::Unhealthy"};

// The index of the matching word is cast straight to Kind, and HealthStatus::word() does the
// reverse, so the order of kHealthWords must equal the order of the enumerators. "healthy" sits at
// index 1 and therefore has to be the Kind with value 1.
HealthStatus::Kind health_word(const std::string& word) {
  for (std::size_t i = 0; i < kHealthWords.size(); ++i) {
    if (word == kHealthWords[i]) return static_cast<HealthStatus::Kind>(i);
  }
  // The accepted words are spelled out again for the message, so a change to kHealthWords has to
  // be repeated here.
  throw ReadError(doc::unknown_variant(word, {"unknown", "healthy", "unhealthy"}));
}

// The value of "status": a word, or (also accepted) an object with the word as its single key and
// null or an empty object as its value.
HealthStatus::Kind read_status_value(const BufferedValue& v) {
  if (v.is_text()) return health_word(v.text());
  if (v.is_map()) {
    // The size check comes before front(), which must not be called on an empty map. It also
    // rejects objects with two or more keys, where the choice of word would be ambiguous.
    if (v.map().size() != 1) throw ReadError(doc::invalid_value("map", "map with a single key"));
    const auto& [key, value] = v.map().front();
    if (!key.is_text()) throw ReadError(doc::invalid_type(doc::describe(key), "variant identifier"));
    const auto kind = health_word(key.text());
    // The words carry no payload here, so {"healthy": null} and {"healthy": {}} are both accepted
    // while {"healthy": 1} is an error. This holds for "unhealthy" too: its reason comes from the
    // separate status_reason member, not from inside this object.
    const bool unit = value.is_null() || (value.is_map() && value.map().empty());
    if (!unit) {
      throw ReadError(doc::invalid_type(doc::describe(value),
                                        fmt::format("unit variant {}", kHealthVariantNames[static_cast<int>(kind)])));
    }
    return kind;
  }
  throw ReadError(doc::invalid_type(doc::describe(v), "string or map"));
}

// Judges the value of "status_reason" against the status word.
std::string read_reason_value(HealthStatus::Kind kind, const BufferedValue& v) {
  // The same value can be right or wrong depending on kind, which is why the caller holds it back
  // until the status is known. Unhealthy needs text, and an empty text is accepted. For the other
  // kinds only null passes, and the result is an empty string.
  if (kind == HealthStatus::Kind::Unhealthy) {
    if (!v.is_text()) throw ReadError(doc::invalid_type(doc::describe(v), "a string"));
    return v.text();
  }
  if (!v.is_null()) {
    throw ReadError(doc::invalid_type(doc::describe(v),
                                      fmt::format("unit variant {}", kHealthVariantNames[static_cast<int>(kind)])));
  }
  return {};
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------------

void write_path(doc::JsonWriter& w, std::string_view path) {
  // Checked before the value is written, but the caller has usually written the key and earlier
  // members by then. The exception therefore leaves the writer's output incomplete, and whoever
  // catches it must discard that output.
  if (!is_valid_utf8(path)) throw InvalidPathText();
  w.string(path);
}

// An empty fault string from the manifest rule means the name is accepted. Otherwise the quoted
// name and the fault text are combined into a manifest error.
Result<void> check_service_name(std::string_view name) {
  const std::string fault = manifest::service_name_fault(name);
  if (fault.empty()) return {};
  return OrchestratorError::manifest(fmt::format("Invalid service name {}: {}", debug_quote(name), fault));
}

// ---- HealthStatus / HealthInfo ---------------------------------------------------------------------

std::string_view HealthStatus::word() const { return kHealthWords[static_cast<std::size_t>(kind_)]; }

// Builds the status from the members that HealthInfo did not recognise, accepting status and
// status_reason in either order. A reason that comes first is parked in held_reason and judged
// once the status arrives. Other keys are ignored here, while a repeat of either of these two is
// an error.
HealthStatus HealthStatus::deserialize(const doc::LeftoverEntries& members) {
  std::optional<Kind> kind;
  // Points into members, which the caller keeps alive for the whole call, so no copy of the value
  // is needed.
  const BufferedValue* held_reason = nullptr;  // a reason met before the status
  std::optional<std::string> reason;
  bool reason_seen = false;
  for (const auto& [key, value] : members) {
    if (key == "status") {
      if (kind) throw ReadError(doc::duplicate_field("status"));
      kind = read_status_value(value);
      // Handles the reason-first order. Given status_reason "timeout" and then status "unhealthy",
      // the parked value is read here; with status "healthy" the same text would be rejected.
      if (held_reason) reason = read_reason_value(*kind, *held_reason);
    } else if (key == "status_reason") {
      // A separate flag is needed because reason stays empty while the value is only parked, so
      // testing reason itself would miss a duplicate that arrives before the status.
      if (reason_seen) throw ReadError(doc::duplicate_field("status_reason"));
      reason_seen = true;
      if (kind) {
        reason = read_reason_value(*kind, value);
      } else {
        held_reason = &value;
      }
    }
  }
  // Reached with a parked reason if status never came; that reason is then never judged, and the
  // missing status is what gets reported.
  if (!kind) throw ReadError(doc::missing_field("status"));
  if (*kind == Kind::Unhealthy) {
    if (!reason_seen) throw ReadError(doc::missing_field("status_reason"));
    // Dereferencing reason is valid here: reason_seen and kind are both set, and whichever of the
    // two members came second caused the reason to be read.
    return unhealthy(std::move(*reason));
  }
  return HealthStatus(*kind, {});
}

std::string HealthStatus::debug_string() const {
  switch (kind_) {
    case Kind::Unknown: return "Unknown";
    case Kind::Healthy: return "Healthy";
    case Kind::Unhealthy: return "Unhealthy(" + debug_quote(reason_) + ")";
  }
  return {};
}

// Describes one object shape per status word, each with a single-value enum so that exactly one
// alternative can match. Only the unhealthy shape lists status_reason, and there it is required,
// matching what serialize writes and deserialize demands.
Schema HealthStatus::schema() {
  auto variant = [](std::string_view word, bool with_reason) {
    Schema status = BufferedValue::object({{"type", "string"}, {"enum", text_list({word})}});
    Schema s = BufferedValue::object({{"type", "object"}});
    if (with_reason) {
      s.set("required", text_list({"status_reason", "status"}));
      s.set("properties", BufferedValue::object({{"status", status}, {"status_reason", string_property({}, false)}}));
    } else {
      s.set("required", text_list({"status"}));
      s.set("properties", BufferedValue::object({{"status", status}}));
    }
    return s;
  };
  return BufferedValue::object({
      {"oneOf", BufferedValue::array({variant("unknown", false), variant("healthy", false), variant("unhealthy", true)})},
      {"description", "Represents the health status of a service"},
  });
}

// The status is written flat, as members of this object rather than as a nested one. The
// status_reason key appears only for an unhealthy status, while absent check times are still
// written as null.
void HealthInfo::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("status", status.word());
  if (status.is_unhealthy()) w.member("status_reason", status.reason());
  w.member("consecutive_failures", consecutive_failures);
  w.key("last_check");
  write_optional_time(w, last_check);
  w.key("next_check");
  write_optional_time(w, next_check);
  w.end_object();
}

// Reads its own three fields directly and collects everything else for HealthStatus, because the
// status members share this object. Unlike the other records it does not turn on the sequence
// form: status has no position in the field table and can only be found by its key.
HealthInfo HealthInfo::deserialize(doc::Reader& r) {
  HealthInfo info;
  doc::LeftoverEntries rest;
  RecordReader rr(r, "HealthInfo", kHealthFields);
  while (auto field = rr.next()) {
    switch (*field) {
      case 0: info.consecutive_failures = doc::read_u32(r); break;
      case 1: info.last_check = read_optional_time(r); break;
      case 2: info.next_check = read_optional_time(r); break;
      // The value has to be captured rather than skipped, since its meaning may depend on a member
      // that comes later in the object.
      default: rest.emplace_back(rr.key(), r.capture()); break;
    }
  }
  // Only consecutive_failures is required; the two times may be left out. This runs before the
  // status is interpreted, so a missing counter is reported ahead of any fault in the status.
  rr.finish({0});
  info.status = HealthStatus::deserialize(rest);
  return info;
}

std::string HealthInfo::debug_string() const {
  return fmt::format("HealthInfo {{ status: {}, consecutive_failures: {}, last_check: {}, next_check: {} }}",
                     status.debug_string(), consecutive_failures, debug_optional_time(last_check),
                     debug_optional_time(next_check));
}

// Combines the HealthStatus reference with the plain fields through allOf, because both describe
// members of the same flat object.
Schema HealthInfo::schema() {
  Schema fields = BufferedValue::object({{"type", "object"}});
  fields.set("required", text_list({"consecutive_failures"}));
  fields.set("properties",
             BufferedValue::object({
                 {"consecutive_failures", u32_property("Number of consecutive failed health checks")},
                 {"last_check", date_time_property("Timestamp of the last health check", true)},
                 {"next_check", date_time_property("When the next health check should be performed", true)},
             }));
  return BufferedValue::object({
      {"allOf", BufferedValue::array({doc::schema_ref("HealthStatus", "Current health status"), fields})},
      {"description", "Contains health check state and history"},
  });
}

// Adds only the types that this schema refers to, not HealthInfo itself; ServiceStatus::schemas
// adds that one under its own name.
void HealthInfo::schemas(doc::SchemaList& list) { list.emplace_back("HealthStatus", HealthStatus::schema()); }

// ---- RestartInfo -----------------------------------------------------------------------------------

void RestartInfo::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("count", count);
  w.key("last_restart");
  write_optional_time(w, last_restart);
  w.key("next_eligible");
  write_optional_time(w, next_eligible);
  w.member("consecutive_failures", consecutive_failures);
  w.end_object();
}

RestartInfo RestartInfo::deserialize(doc::Reader& r) {
  RestartInfo info;
  // The sequence form gives values in table order, so [2, null, null, 1] means count 2, no times
  // and consecutive_failures 1. The minimum is the full table size, so nullable entries count
  // towards it and need an explicit null.
  RecordReader rr(r, "RestartInfo", kRestartFields, {.sequence_form = true, .min_elements = kRestartFields.size()});
  while (auto field = rr.next()) {
    switch (*field) {
      case 0: info.count = doc::read_u32(r); break;
      case 1: info.last_restart = read_optional_time(r); break;
      case 2: info.next_eligible = read_optional_time(r); break;
      case 3: info.consecutive_failures = doc::read_u32(r); break;
      default: r.skip(); break;
    }
  }
  // Fields 1 and 2 are the nullable times, so only the two counters are required. The list in
  // schema() names the same pair.
  rr.finish({0, 3});
  return info;
}

Schema RestartInfo::schema() {
  Schema s = BufferedValue::object({{"type", "object"}, {"description", "Contains restart policy state and history"}});
  s.set("required", text_list({"count", "consecutive_failures"}));
  s.set("properties",
        BufferedValue::object({
            {"count", u32_property("Number of restarts performed")},
            {"last_restart", date_time_property("Timestamp of the last restart", true)},
            {"next_eligible", date_time_property("When the service is eligible for the next restart", true)},
            {"consecutive_failures", u32_property("Number of consecutive failures (H8: for exponential backoff)")},
        }));
  return s;
}

// ---- ProcessInfo / StaticInfo ----------------------------------------------------------------------

void ProcessInfo::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("pid", pid);
  w.member("port", port);
  w.key("binary_path");
  write_path(w, binary_path);
  w.key("env").begin_object();
  for (const auto& [name, value] : env) w.member(name, value);
  w.end_object();
  w.key("args").begin_array();
  for (const auto& arg : args) w.string(arg);
  w.end_array();
  w.key("started_at");
  doc::write_time(w, started_at);
  w.key("stdout_path");
  write_path(w, stdout_path);
  w.key("stderr_path");
  write_path(w, stderr_path);
  w.end_object();
}

ProcessInfo ProcessInfo::deserialize(doc::Reader& r) {
  ProcessInfo info;
  RecordReader rr(r, "ProcessInfo", kProcessFields, {.sequence_form = true, .min_elements = kProcessFields.size()});
  while (auto field = rr.next()) {
    switch (*field) {
      case 0: info.pid = doc::read_u32(r); break;
      case 1:
        // A null port clears the field instead of reaching read_u16. Index 1 is also missing from
        // the finish list below, so leaving the key out is accepted as well.
        if (r.peek_absent()) {
          r.skip();
          info.port.reset();
        } else {
          info.port = doc::read_u16(r);
        }
        break;
      case 2: info.binary_path = read_path(r); break;
      case 3: {
        auto env = doc::read_string_map(r);
        // Moving the entries into a std::map orders them by name, so serialize writes the
        // environment alphabetically whatever order it was read in. The order of args, by
        // contrast, is kept as read.
        info.env = std::map<std::string, std::string>(env.begin(), env.end());
        break;
      }
      case 4: info.args = doc::read_string_list(r); break;
      case 5: info.started_at = doc::read_time(r); break;
      case 6: info.stdout_path = read_path(r); break;
      case 7: info.stderr_path = read_path(r); break;
      default: r.skip(); break;
    }
  }
  rr.finish({0, 2, 3, 4, 5, 6, 7});
  return info;
}

void StaticInfo::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("port", port);
  w.key("extracted_path");
  write_path(w, extracted_path.native());
  w.member("root_path", root_path);
  w.key("mounted_at");
  doc::write_time(w, mounted_at);
  w.end_object();
}

StaticInfo StaticInfo::deserialize(doc::Reader& r) {
  StaticInfo info;
  RecordReader rr(r, "StaticInfo", kStaticFields, {.sequence_form = true, .min_elements = kStaticFields.size()});
  while (auto field = rr.next()) {
    switch (*field) {
      case 0: info.port = doc::read_u16(r); break;
      case 1: info.extracted_path = read_path(r); break;
      case 2: info.root_path = doc::read_string(r); break;
      case 3: info.mounted_at = doc::read_time(r); break;
      default: r.skip(); break;
    }
  }
  // No StaticInfo field is optional, so all four indices are listed.
  rr.finish({0, 1, 2, 3});
  return info;
}

// ---- InstanceMarker ------------------------------------------------------------------------------

MarkerField visit_instance_marker_field(std::string_view key) {
  // The position found in the table is cast directly to the enum, so the enumerators must follow
  // table order. An unmatched key yields -1 cast to the enum. The next two functions follow the
  // same rule with their own tables.
  return static_cast<MarkerField>(find_field(kMarkerFields, key));
}
ProcessInfoField visit_process_info_field(std::string_view key) {
  return static_cast<ProcessInfoField>(find_field(kProcessFields, key));
}
StaticInfoField visit_static_info_field(std::string_view key) {
  return static_cast<StaticInfoField>(find_field(kStaticFields, key));
}

// Checks rules that span several fields and returns the text of the first one broken, so the order
// decides the message. A binary service holding only static information is reported as missing its
// process information. One holding both passes that test and is caught by the check that the two
// are not combined.
Result<void, std::string> InstanceMarker::validate() const {
  if (service_type != "binary" && service_type != "static") {
    return fmt::format("Invalid service_type: '{}'. Must be 'binary' or 'static'", service_type);
  }
  if (service_type == "binary" && !process) return std::string("Binary service missing process information");
  if (service_type == "static" && !static_info) return std::string("Static service missing static information");
  if (process && static_info) return std::string("Service cannot have both process and static information");
  if (service_name.empty()) return std::string("Service name cannot be empty");
  if (service_runtime_hash.empty()) return std::string("Service runtime hash cannot be empty");
  return {};
}

// Serializing writes updated_at as stored and does not refresh it, so call this before
// write_marker_json when a change should carry a new time.
void InstanceMarker::touch() { updated_at = doc::utc_now(); }

// Writes process and static_info as explicit nulls when they are absent, so all nine keys are
// present in the output. A path that is not UTF-8 in either nested record makes this throw.
void InstanceMarker::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("service_name", service_name);
  w.member("service_type", service_type);
  w.member("service_runtime_hash", service_runtime_hash);
  w.key("process");
  if (process) {
    process->serialize(w);
  } else {
    w.null();
  }
  w.key("static_info");
  if (static_info) {
    static_info->serialize(w);
  } else {
    w.null();
  }
  w.key("health");
  health.serialize(w);
  w.key("restart");
  restart.serialize(w);
  w.key("created_at");
  doc::write_time(w, created_at);
  w.key("updated_at");
  doc::write_time(w, updated_at);
  w.end_object();
}

// Every branch must consume exactly one value from r, including the ignored one, or the following
// field would be read from the wrong place. Only types and presence are checked here: a
// service_type of "other" is read without complaint and is refused only by validate().
InstanceMarker InstanceMarker::deserialize(doc::Reader& r) {
  InstanceMarker m;
  RecordReader rr(r, "InstanceMarker", kMarkerFields, {.sequence_form = true, .min_elements = kMarkerFields.size()});
  while (auto field = rr.next()) {
    switch (static_cast<MarkerField>(*field)) {
      case MarkerField::service_name: m.service_name = doc::read_string(r); break;
      case MarkerField::service_type: m.service_type = doc::read_string(r); break;
      case MarkerField::service_runtime_hash: m.service_runtime_hash = doc::read_string(r); break;
      case MarkerField::process:
        if (r.peek_absent()) {
          r.skip();
          m.process.reset();
        } else {
          m.process = ProcessInfo::deserialize(r);
        }
        break;
      case MarkerField::static_info:
        if (r.peek_absent()) {
          r.skip();
          m.static_info.reset();
        } else {
          m.static_info = StaticInfo::deserialize(r);
        }
        break;
      case MarkerField::health: m.health = HealthInfo::deserialize(r); break;
      case MarkerField::restart: m.restart = RestartInfo::deserialize(r); break;
      case MarkerField::created_at: m.created_at = doc::read_time(r); break;
      case MarkerField::updated_at: m.updated_at = doc::read_time(r); break;
      case MarkerField::ignore: r.skip(); break;
    }
  }
  // Indices 3 and 4, process and static_info, are left out because a marker normally has just one
  // of them.
  rr.finish({0, 1, 2, 5, 6, 7, 8});
  return m;
}

// The name becomes a directory, so it is checked before any path is built, and a rejected name
// returns the error instead. With base_dir "/data" and the name "web", the result is
// /data/services/web/instance.json.
Result<std::filesystem::path> marker_path(const std::filesystem::path& base_dir, std::string_view service_name) {
  if (auto checked = check_service_name(service_name); !checked) return checked.error();
  return base_dir / "services" / std::string(service_name) / "instance.json";
}

// The partly filled text is dropped when a path cannot be written, so callers get either a
// complete document or an error. Only InvalidPathText is converted; other exceptions pass through.
Result<std::string, WriteError> write_marker_json(const InstanceMarker& marker) {
  std::string out;
  doc::JsonWriter w(out, /*pretty=*/true);
  try {
    marker.serialize(w);
  } catch (const InvalidPathText& e) {
    return WriteError{e.what()};
  }
  return out;
}

Result<InstanceMarker, doc::DocError> parse_marker_json(std::string_view text) {
  return doc::from_json<InstanceMarker>(text, doc::JsonMode::document);
}

MarkerMap clone_marker_map(const MarkerMap& map) { return map; }

// ---- Service state and status ----------------------------------------------------------------------

std::string_view to_string(ServiceState state) {
  // Order must match the ServiceState enumerators, since the value is used as an unchecked index.
  // The same six names are repeated in ServiceStatus::state_schema().
  static constexpr std::array<std::string_view, 6> kNames = {"Stopped", "Downloading", "Starting",
                                                             "Running", "Stopping",    "Failed"};
  return kNames[static_cast<std::size_t>(state)];
}

// The port comes from the argument, and process.port is not consulted, so a caller that wants the
// recorded port has to pass it. Health and restart keep their default values.
ServiceStatus ServiceStatus::from_process(const ProcessInfo& process, std::optional<std::uint16_t> port) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  s.pid = process.pid;
  s.port = port;
  s.started_at = process.started_at;
  s.stdout_path = process.stdout_path;
  s.stderr_path = process.stderr_path;
  return s;
}

// A marker stores no state of its own, so the result is set to Running without looking at the
// process. Health and restart are copied whichever kind of service it is.
ServiceStatus ServiceStatus::from_marker(const InstanceMarker& marker) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  if (marker.process) {
    const auto& p = *marker.process;
    s.pid = p.pid;
    // The port recorded for the process wins, and the static one is only a fallback. With no
    // process port and a static port of 8080 the result is 8080; with neither, the port stays
    // unset. Having both records is something validate() refuses, but it is not called here.
    if (p.port) {
      s.port = p.port;
    } else if (marker.static_info) {
      s.port = marker.static_info->port;
    }
    s.started_at = p.started_at;
    s.stdout_path = p.stdout_path;
    s.stderr_path = p.stderr_path;
  } else if (marker.static_info) {
    // A static service has no process, so its mount time serves as the start time, and the pid and
    // log paths stay unset.
    s.port = marker.static_info->port;
    s.started_at = marker.static_info->mounted_at;
  }
  s.health = marker.health;
  s.restart = marker.restart;
  return s;
}

void ServiceStatus::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("state", to_string(state));
  w.member("pid", pid);
  w.member("port", port);
  w.key("started_at");
  write_optional_time(w, started_at);
  w.key("stopped_at");
  write_optional_time(w, stopped_at);
  w.member("error_message", error_message);
  w.key("health");
  health.serialize(w);
  w.key("restart");
  restart.serialize(w);
  // An absent log path leaves its key out entirely, unlike started_at and stopped_at, which are
  // written as null. Readers of this JSON must therefore accept a missing key.
  if (stdout_path) {
    w.key("stdout_path");
    write_path(w, stdout_path->native());
  }
  if (stderr_path) {
    w.key("stderr_path");
    write_path(w, stderr_path->native());
  }
  w.end_object();
}

Schema ServiceStatus::state_schema() {
  return string_enum("Represents the current state of a service",
                     {"Stopped", "Downloading", "Starting", "Running", "Stopping", "Failed"});
}

Schema ServiceStatus::schema() {
  Schema s = BufferedValue::object(
      {{"type", "object"}, {"description", "Contains the runtime status information for a service"}});
  s.set("required", text_list({"state", "health", "restart"}));
  s.set("properties",
        BufferedValue::object({
            {"state", doc::schema_ref("ServiceState", "Current state of the service")},
            {"pid", u32_property("Process ID if the service is running (for binary services)", true)},
            {"port", u32_property("Port the service is listening on", true)},
            {"started_at", date_time_property("When the service was started", true)},
            {"stopped_at", date_time_property("When the service was stopped", true)},
            {"error_message", string_property("Error message if the service failed", true)},
            {"health", doc::schema_ref("HealthInfo", "Health check information")},
            {"restart", doc::schema_ref("RestartInfo", "Restart policy information")},
            {"stdout_path", string_property("Path to stdout log file", true)},
            {"stderr_path", string_property("Path to stderr log file", true)},
        }));
  return s;
}

// Registers every type that schema() refers to by name, plus what HealthInfo in turn refers to. A
// new schema_ref in either place needs an entry here, or the reference has nothing to point to.
void ServiceStatus::schemas(doc::SchemaList& list) {
  list.emplace_back("ServiceState", state_schema());
  list.emplace_back("HealthInfo", HealthInfo::schema());
  list.emplace_back("RestartInfo", RestartInfo::schema());
  HealthInfo::schemas(list);
}

// The status starts from its defaults, with only the state and the configured port filled in. That
// port is the one in the manifest, not one observed on a running process.
ServiceInstance ServiceInstance::from_service(const manifest::Service& service, ServiceState state) {
  ServiceInstance instance{service, {}};
  instance.status.state = state;
  instance.status.port = service.config.port();
  return instance;
}

// The service writes its fields straight into the object opened here, and status is added beside
// them. The flat layout is why schema() joins the Service reference and the status object with
// allOf.
void ServiceInstance::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  service.serialize_fields(w);
  w.key("status");
  status.serialize(w);
  w.end_object();
}

Result<std::string, WriteError> ServiceInstance::to_json() const {
  std::string out;
  doc::JsonWriter w(out);
  try {
    serialize(w);
  } catch (const InvalidPathText& e) {
    return WriteError{e.what()};
  }
  return out;
}

Schema ServiceInstance::schema() {
  Schema status = BufferedValue::object({{"type", "object"}});
  status.set("required", text_list({"status"}));
  status.set("properties", BufferedValue::object({
                               {"status", doc::schema_ref("ServiceStatus", "The current status of the service")},
                           }));
  return BufferedValue::object({
      {"allOf", BufferedValue::array({doc::schema_ref("Service", "The service configuration from the manifest"),
                                      status})},
      {"description", "Represents a service instance with its configuration and current status"},
  });
}

// Adds the two direct references first and then lets each type add its own dependencies.
// ServiceInstance itself is left for the caller to register.
void ServiceInstance::schemas(doc::SchemaList& list) {
  list.emplace_back("Service", manifest::Service::schema());
  list.emplace_back("ServiceStatus", ServiceStatus::schema());
  manifest::Service::schemas(list);
  ServiceStatus::schemas(list);
}

// Produces one item per manifest service, in the manifest's iteration order. With services a and b
// in the manifest and b and c discovered, the result holds a without an instance and b with a copy
// of its instance; c does not appear, so services that have left the manifest must be handled
// elsewhere.
std::vector<WorkItem> collect_work_list(const manifest::Manifest& manifest,
                                        const std::unordered_map<std::string, ServiceInstance>& discovered) {
  std::vector<WorkItem> items;
  items.reserve(manifest.services.size());
  for (const auto& [name, service] : manifest.services) {
    std::optional<ServiceInstance> instance;
    if (auto it = discovered.find(name); it != discovered.end()) instance = it->second;
    items.push_back({name, std::move(instance), service});
  }
  return items;
}

// Only WaitingForDependency includes its reason, quoted; for the other kinds the reason field is
// not shown.
std::string ReconcileAction::debug_string() const {
  switch (kind) {
    case Kind::Start: return "Start";
    case Kind::Stop: return "Stop";
    case Kind::Restart: return "Restart";
    case Kind::HealthCheck: return "HealthCheck";
    case Kind::Nothing: return "Nothing";
    case Kind::WaitingForDependency: return "WaitingForDependency(" + debug_quote(reason) + ")";
  }
  return {};
}

// ---- Reconciler status and log entries -----------------------------------------------------------

std::string_view to_string(ReconcilerStatusEnum status) {
  // Anything other than Running is reported as "stopped", so a new enumerator would need its own
  // branch here and a new word in the schema below.
  return status == ReconcilerStatusEnum::Running ? "running" : "stopped";
}

Schema reconciler_status_enum_schema() { return string_enum("Reconciler status enum", {"running", "stopped"}); }

void ReconcilerStatus::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.member("status", to_string(status));
  w.member("manifest_version", manifest_version);
  w.key("last_reconciliation_at");
  write_optional_time(w, last_reconciliation_at);
  w.key("next_reconciliation_at");
  write_optional_time(w, next_reconciliation_at);
  w.member("services_total", services_total);
  w.member("services_running", services_running);
  w.member("services_stopped", services_stopped);
  w.member("services_failed", services_failed);
  w.member("services_starting", services_starting);
  w.member("services_downloading", services_downloading);
  w.member("services_initializing", services_initializing);
  w.member("services_not_supported", services_not_supported);
  w.end_object();
}

Schema ReconcilerStatus::schema() {
  // The counters' minimum is written as a plain 0 in this component.
  auto counter = [] { return BufferedValue::object({{"type", "integer"}, {"minimum", 0}}); };
  // Builds a string-or-null property, adding the date-time format only on request:
  // manifest_version is plain text, while the two reconciliation times carry the format.
  auto nullable = [](bool date_time) {
    Schema s = BufferedValue::object({{"type", type_list("string", "null")}});
    if (date_time) s.set("format", "date-time");
    return s;
  };
  Schema s = BufferedValue::object({{"type", "object"}, {"description", "Status of the reconciler itself"}});
  // The three nullable properties are not listed as required, even though serialize writes their
  // keys every time.
  s.set("required", text_list({"status", "services_total", "services_running", "services_stopped", "services_failed",
                               "services_starting", "services_downloading", "services_initializing",
                               "services_not_supported"}));
  s.set("properties", BufferedValue::object({
                          {"status", doc::schema_ref("ReconcilerStatusEnum")},
                          {"manifest_version", nullable(false)},
                          {"last_reconciliation_at", nullable(true)},
                          {"next_reconciliation_at", nullable(true)},
                          {"services_total", counter()},
                          {"services_running", counter()},
                          {"services_stopped", counter()},
                          {"services_failed", counter()},
                          {"services_starting", counter()},
                          {"services_downloading", counter()},
                          {"services_initializing", counter()},
                          {"services_not_supported", counter()},
                      }));
  return s;
}

void ReconcilerStatus::schemas(doc::SchemaList& list) {
  list.emplace_back("ReconcilerStatusEnum", reconciler_status_enum_schema());
}

std::string_view to_string(LogSource source) {
  // Indexed by the LogSource value without a bounds check, so the order has to follow the
  // enumerators. log_source_schema() repeats the same words.
  static constexpr std::array<std::string_view, 3> kNames = {"stdout", "stderr", "system"};
  return kNames[static_cast<std::size_t>(source)];
}

Schema log_source_schema() { return string_enum("Source of log entry", {"stdout", "stderr", "system"}); }

void LogEntry::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp");
  doc::write_time(w, timestamp);
  w.member("level", level);
  w.member("message", message);
  w.member("source", to_string(source));
  w.end_object();
}

Schema LogEntry::schema() {
  Schema s = BufferedValue::object({{"type", "object"}, {"description", "Log entry from a service"}});
  s.set("required", text_list({"timestamp", "level", "message", "source"}));
  s.set("properties", BufferedValue::object({
                          {"timestamp", date_time_property({}, false)},
                          {"level", string_property({}, false)},
                          {"message", string_property({}, false)},
                          {"source", doc::schema_ref("LogSource")},
                      }));
  return s;
}

void LogEntry::schemas(doc::SchemaList& list) { list.emplace_back("LogSource", log_source_schema()); }

// Entries are written in the order given, and an empty vector yields an empty array. No conversion
// of InvalidPathText is needed, because a log entry writes no path.
std::string log_entries_json(const std::vector<LogEntry>& entries) {
  std::string out;
  doc::JsonWriter w(out);
  w.begin_array();
  for (const auto& entry : entries) entry.serialize(w);
  w.end_array();
  return out;
}

}  // namespace orvanta::reconciler
