/*
 * Converts the restart and resource blocks of a service between manifest documents, C++ values,
 * JSON and schema objects. Reading is driven by a record reader that yields the index of each
 * known field; a switch on that index consumes the value from the shared `doc::Reader` and stores
 * it over the default already in the result. Each name table and the enum beside it therefore have
 * to stay in the same order. Writing and schema building are separate paths that repeat the field
 * names as literals, so a new field has to be added in all three. The duration texts pass through
 * unparsed.
 */
#include "manifest/restart_config.h"

#include <array>
#include <cmath>

namespace orvanta::manifest {
namespace {

using doc::Schema;

// Indexed by the numeric value of `RestartMode`, in both directions: `to_string` looks a name up
// and `mode_from_text` turns a position back into a mode. Reordering either the enum or this table
// alone would swap modes without a compile error.
constexpr std::array<std::string_view, 3> kModeNames = {"never", "limited", "always"};

// Compares the text exactly, case included, so "Always" is rejected. "limited" matches at index 1,
// and the cast of 1 gives `RestartMode::Limited`.
RestartMode mode_from_text(const std::string& text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (text == kModeNames[i]) return static_cast<RestartMode>(i);
  }
  // The accepted names are spelled out again here for the error text and once more in
  // `restart_mode_schema`; a new mode has to be added to both lists as well as to `kModeNames`.
  throw doc::ReadError(doc::unknown_variant(text, {"never", "limited", "always"}));
}

constexpr std::string_view kRestartModeDescription =
    "Restart mode determines when and how services should be restarted";

// Adjacent literals are joined with nothing between them, so each line of the text needs its own
// "\n". The delays listed in the scenarios are worked from the formula with attempt numbers
// starting at 0: for 30s capped at 10m, 30 * 2^4 = 480, while 30 * 2^5 = 960 is cut to 600.
// Recompute them when an example's settings change.
constexpr std::string_view kRestartConfigDescription =
    "Restart policy configuration with exponential backoff for crash loop protection\n"
    "\n"
    "## Purpose\n"
    "\n"
    "Automatically restarts failed services, waiting longer after each failure (exponential\n"
    "backoff) so that a service that keeps crashing does not run in a tight loop.\n"
    "\n"
    "**Note:** The restart policy works independently from health checks. Health checks detect\n"
    "failures and report status; the restart policy decides the recovery actions.\n"
    "\n"
    "## Timing Configuration\n"
    "\n"
    "### `mode`\n"
    "When the service is restarted:\n"
    "- `never`: no restarts (manual intervention required)\n"
    "- `limited`: restart up to `attempts` times (recommended)\n"
    "- `always`: restart without end (use with caution)\n"
    "\n"
    "### `attempts`\n"
    "Number of restarts before giving up. Only used when `mode` is `limited`.\n"
    "\n"
    "### `delay`\n"
    "Wait before the first restart, and the base of the backoff:\n"
    "`actual_delay = delay * 2^attempt_number`, capped at `max_delay`.\n"
    "\n"
    "### `max_delay`\n"
    "Upper bound of the backoff. Once reached, every later restart waits `max_delay`.\n"
    "\n"
    "## Crash Loop Protection\n"
    "\n"
    "Without a delay:\n"
    "```text\n"
    "start -> crash -> restart -> crash -> restart -> ...\n"
    "(100% CPU, flooded logs, wasted resources)\n"
    "```\n"
    "\n"
    "With exponential backoff:\n"
    "```text\n"
    "start -> crash -> wait 15s -> restart -> crash -> wait 30s -> restart -> crash -> wait 60s\n"
    "(the system stays responsive while the failure is investigated)\n"
    "```\n"
    "\n"
    "## Scenarios\n"
    "\n"
    "### Critical database\n"
    "```yaml\n"
    "restart:\n"
    "  mode: limited\n"
    "  attempts: 10\n"
    "  delay: 30s\n"
    "  max_delay: 10m\n"
    "# Delays: 30s, 60s, 120s, 240s, 480s, then 600s for the remaining attempts\n"
    "```\n"
    "\n"
    "### Web service (fail fast)\n"
    "```yaml\n"
    "restart:\n"
    "  mode: limited\n"
    "  attempts: 3\n"
    "  delay: 10s\n"
    "  max_delay: 30s\n"
    "# Delays: 10s, 20s, 30s\n"
    "```\n"
    "\n"
    "### Rate-limited API client\n"
    "```yaml\n"
    "restart:\n"
    "  mode: limited\n"
    "  attempts: 5\n"
    "  delay: 60s\n"
    "  max_delay: 15m\n"
    "# Delays: 60s, 120s, 240s, 480s, 900s\n"
    "```\n"
    "\n"
    "### Infinite restarts\n"
    "```yaml\n"
    "restart:\n"
    "  mode: always\n"
    "  attempts: 0   # ignored\n"
    "  delay: 15s\n"
    "  max_delay: 5m\n"
    "```\n"
    "**Warning:** infinite restarts can mask underlying issues. Use them for:\n"
    "- essential services that must always run\n"
    "- services that recover from transient failures on their own\n"
    "\n"
    "### No restarts\n"
    "```yaml\n"
    "restart:\n"
    "  mode: never\n"
    "  attempts: 0   # ignored\n"
    "  delay: 15s\n"
    "  max_delay: 5m\n"
    "```\n"
    "Use it for:\n"
    "- one-shot jobs and migrations\n"
    "- debugging, where a crash must stay visible\n"
    "\n"
    "## Common Patterns\n"
    "\n"
    "- Transient failures: `delay` 5-10s, `attempts` 3-5, `max_delay` 1-2m\n"
    "- Start-up dependencies: `delay` 30-60s, `attempts` 5-10, `max_delay` 5-10m\n"
    "- Rate-limited services: `delay` 1-5m, `attempts` 3-5, `max_delay` 15-30m";

// Placed on the reference to the mode component inside `RestartConfig`, while
// `kRestartModeDescription` sits on the component itself.
constexpr std::string_view kModeDescription =
    "Restart mode (never, limited, always)\n"
    "\n"
    "**Values:**\n"
    "- `never` = No restarts\n"
    "- `limited` = Restart up to `attempts` times\n"
    "- `always` = Infinite restarts";

constexpr std::string_view kAttemptsDescription =
    "Number of restart attempts before giving up (only used when mode=limited)\n"
    "\n"
    "**Examples:**\n"
    "- Database: `10` (critical, try many times)\n"
    "- Web service: `3` (fail fast if broken)\n"
    "- Background job: `5` (moderate retry)";

constexpr std::string_view kDelayDescription =
    "Initial restart delay (base for exponential backoff)\n"
    "\n"
    "Time to wait before the first restart. Also serves as the base\n"
    "for exponential backoff calculation: `delay * 2^attempt_number`\n"
    "\n"
    "**Examples:**\n"
    "- Fast recovery: `\"5s\"` (transient failures)\n"
    "- Standard: `\"15s\"` (default, balanced)\n"
    "- Slow startup: `\"30s\"` (complex initialization)\n"
    "- Rate-limited: `\"60s\"` (respect API limits)";

// With the default 15s and 5m the backoff formula gives 15, 30, 60, 120 and 240 seconds; the next
// step, 480, is cut to 300 and stays there.
constexpr std::string_view kMaxDelayDescription =
    "Maximum restart delay (caps exponential backoff growth)\n"
    "\n"
    "Prevents exponential backoff from growing infinitely large.\n"
    "Once reached, all subsequent delays use this value.\n"
    "\n"
    "**Examples:**\n"
    "- Quick recovery: `\"1m\"` (fast retry cycle)\n"
    "- Standard: `\"5m\"` (default, balanced)\n"
    "- Patient: `\"10m\"` (slow initialization)\n"
    "- Very patient: `\"30m\"` (rate-limited APIs)";

// Gives the JSON Schema form of an optional value: for "string" the type becomes the array
// ["string", "null"], so both a text and an explicit null match.
Schema nullable_described(std::string_view type, std::string_view description) {
  return doc::typed(Schema::array({type, "null"}), description);
}

}  // namespace

std::string_view to_string(RestartMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// The switch has no default label, which lets a compiler warn when a new enumerator is not
// handled. The return after it only serves values outside the enumeration.
std::string_view debug_name(RestartMode mode) {
  switch (mode) {
    case RestartMode::Never: return "Never";
    case RestartMode::Limited: return "Limited";
    case RestartMode::Always: return "Always";
  }
  return "Limited";
}

// Accepts the plain text in both formats and one tagged form for each. Every successful path
// consumes exactly one value, so the record reader that called it finds the next key or element
// where it expects it.
RestartMode read_restart_mode(doc::Reader& r) {
  if (r.format() == doc::Format::yaml) {
    // `mode: !always`: a local tag names the mode; the tagged value must be empty or null.
    const std::string_view tag = r.peek_tag();
    // A lone "!" names no mode, so it needs at least one more character and otherwise falls
    // through to the plain text reading below. For `!always` the part after the mark, "always", is
    // looked up.
    if (tag.size() > 1 && tag.front() == '!') {
      RestartMode mode = mode_from_text(std::string(tag.substr(1)));
      // The name is resolved first, so an unknown mode is reported before a wrong value under it.
      // The null still has to be skipped, because peeking does not consume it.
      if (r.peek() != doc::ValueKind::null) r.fail_invalid_type("unit");
      r.skip();
      return mode;
    }
    return mode_from_text(r.read_text("variant identifier"));
  }
  switch (r.peek()) {
    case doc::ValueKind::text:
      return mode_from_text(r.read_text());
    case doc::ValueKind::map: {
      // {"always": null}: the externally tagged form of a variant without content.
      r.begin_map("variant identifier");
      std::string name;
      // An empty object names no mode and is a syntax error, not a default.
      if (!r.next_key(name)) throw doc::ReadError("expected value", doc::ReadError::Category::syntax);
      // The mode is worked out before the second `next_key` below, which reuses `name` for its
      // result.
      RestartMode mode = mode_from_text(name);
      if (r.peek() != doc::ValueKind::null) r.fail_invalid_type("unit");
      r.skip();
      // Exactly one key is allowed. For {"always": null} this call finds no further key and the
      // mode is returned; {"always": null, "never": null} fails here.
      if (r.next_key(name)) throw doc::ReadError("expected value", doc::ReadError::Category::syntax);
      return mode;
    }
    default:
      break;
  }
  // Numbers, booleans, arrays and null end up here. No return follows, so this call has to leave
  // the function by throwing.
  r.fail_invalid_type("variant identifier");
}

Schema restart_mode_schema() {
  return Schema::object({{"type", "string"},
                         {"description", kRestartModeDescription},
                         {"enum", Schema::array({"never", "limited", "always"})}});
}

// Both defaults are texts in the same form a manifest uses, so an omitted delay is stored and
// written back just like one that was typed in.
std::string default_restart_delay() { return "15s"; }
std::string default_restart_max_delay() { return "5m"; }

// ---- RestartConfig -----------------------------------------------------------------------------

namespace {
// The order also defines the array form in JSON: element 0 is the mode, element 3 the maximum
// delay. Reordering the names would change the meaning of existing arrays.
constexpr std::array<std::string_view, 4> kRestartFields = {"mode", "attempts", "delay", "max_delay"};
enum RestartField { kMode, kAttempts, kDelay, kMaxDelay };
}  // namespace

// Starts from the member defaults and overwrites only the fields that occur, so an empty block is
// valid. The JSON array ["always", 10] gives mode Always, 10 attempts and the default delays "15s"
// and "5m".
RestartConfig RestartConfig::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "RestartConfig", kRestartFields, {.sequence_form = true, .min_elements = 0});
  RestartConfig out;
  while (auto field = rec.next()) {
    switch (*field) {
      case kMode: out.mode = read_restart_mode(r); break;
      case kAttempts: out.attempts = doc::read_u32(r); break;
      case kDelay: out.delay = r.read_text(); break;
      case kMaxDelay: out.max_delay = r.read_text(); break;
      // An unknown key is ignored, but its value must still be consumed or the reader would stand
      // on it when the next key is requested.
      default: r.skip(); break;
    }
  }
  return out;
}

// Writes `attempts` even for the modes that ignore it, so the output reads back to an equal value.
void RestartConfig::serialize(doc::JsonWriter& w) const {
  w.begin_object()
      .member("mode", to_string(mode))
      .member("attempts", attempts)
      .member("delay", delay)
      .member("max_delay", max_delay)
      .end_object();
}

// Lists no required properties, in line with `deserialize`, which accepts a block with any of the
// keys missing.
Schema RestartConfig::schema() {
  Schema attempts = Schema::object({{"type", "integer"},
                                    {"format", "int32"},
                                    {"description", kAttemptsDescription},
                                    {"minimum", 0}});
  return Schema::object({{"type", "object"},
                         {"description", kRestartConfigDescription},
                         {"properties", Schema::object({{"mode", doc::schema_ref("RestartMode", kModeDescription)},
                                                        {"attempts", attempts},
                                                        {"delay", doc::typed("string", kDelayDescription)},
                                                        {"max_delay", doc::typed("string", kMaxDelayDescription)}})}});
}

// Adds only the component that `schema` refers to. `RestartConfig` itself has to be added by the
// caller, or references to it would have no target.
void RestartConfig::schemas(doc::SchemaList& list) { list.emplace_back("RestartMode", restart_mode_schema()); }

// ---- ResourceConfig ----------------------------------------------------------------------------

namespace {
// Also the element order of the JSON array form, which for this block must be complete.
constexpr std::array<std::string_view, 3> kResourceFields = {"memory", "cpu", "disk"};
enum ResourceField { kMemory, kCpu, kDisk };
}  // namespace

// Missing keys leave their settings unset, while the array form needs a place for each: ["512MB",
// null, 0.5] would put 0.5 in the disk position, not in the cpu.
ResourceConfig ResourceConfig::deserialize(doc::Reader& r) {
  doc::RecordReader rec(r, "ResourceConfig", kResourceFields,
                        {.sequence_form = true, .min_elements = kResourceFields.size()});
  ResourceConfig out;
  while (auto field = rec.next()) {
    switch (*field) {
      case kMemory: out.memory = doc::read_optional_string(r); break;
      case kDisk: out.disk = doc::read_optional_string(r); break;
      case kCpu:
        // Null leaves `cpu` unset, which is different from 0. The value is skipped explicitly
        // because the check only peeks at it.
        if (r.peek_absent()) {
          r.skip();
        } else {
          out.cpu = doc::read_f32(r);
        }
        break;
      default: r.skip(); break;
    }
  }
  return out;
}

// Unset settings are left out instead of being written as null; both forms read back as unset.
void ResourceConfig::serialize(doc::JsonWriter& w) const {
  w.begin_object();
  if (memory) w.member("memory", *memory);
  if (cpu) w.member("cpu", *cpu);
  if (disk) w.member("disk", *disk);
  w.end_object();
}

// Each property admits null, because `deserialize` treats an explicit null like a missing key.
Schema ResourceConfig::schema() {
  Schema cpu_schema = Schema::object({{"type", Schema::array({"number", "null"})},
                                      {"format", "float"},
                                      {"description", "CPU limit (e.g., 0.5 for 50% of one core)"}});
  return Schema::object(
      {{"type", "object"},
       {"description", "Resource constraints (future-ready)"},
       {"properties", Schema::object({{"memory", nullable_described("string", "Memory limit (e.g., \"512MB\")")},
                                      {"cpu", cpu_schema},
                                      {"disk", nullable_described("string", "Disk usage limit (e.g., \"1GB\")")}})}});
}

}  // namespace orvanta::manifest
