/*
 * Pins the exact JSON text, error text, debug text and schema text of the reconciler's records,
 * together with their validation, path building and conversions. Markers go through
 * write_marker_json and parse_marker_json, while single records go through compact and read_error,
 * so a failure shows whether a record or the file form is at fault. Expected texts are compared
 * byte for byte, which makes field order, null handling and fraction width part of the contract.
 * The tests share no mutable state: each builds its own records, often by altering a fresh
 * golden_marker(), and can run in any order.
 */
#include "reconciler/types.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::reconciler {
namespace {

using namespace std::chrono;
using doc::UtcTime;

// Builds a UTC instant by adding each part to midnight of the day. The last argument counts
// nanoseconds, so 120'000'000 means 0.120 s and 1'500 means 1.5 microseconds. Left at zero, the
// time is later written without a fraction.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// A binary marker whose file form exercises escaping, env, args and all three fraction widths.
InstanceMarker golden_marker() {
  // kGolden is the written form of this record, so a value changed here must be changed there too.
  // Other tests also take the record as a starting point and rely on its process being set and its
  // health being unhealthy.
  InstanceMarker m;
  m.service_name = "api";
  m.service_type = "binary";
  m.service_runtime_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  ProcessInfo p;
  p.pid = 4242;
  p.port = 8080;
  p.binary_path = "/data/cache/services/api/0123456789abcdef/extracted/bin/api";
  // The accented letters are spelled as UTF-8 bytes. A hex escape runs on for as long as hex
  // digits follow, so it matters that the next characters here, 'l' and 'r', are not hex digits.
  p.env = {{"API_MODE", "production"}, {"GREETING", "h\xC3\xA9llo / w\xC3\xB6rld"}};
  // The empty last argument must survive as "" in the file; dropping it would change the argument
  // list of the process.
  p.args = {"--port", "8080", ""};
  p.started_at = at(2024, 1, 2, 3, 4, 5, 120'000'000);
  p.stdout_path = "/data/services/api/stdout.log";
  p.stderr_path = "/data/services/api/stderr.log";
  m.process = p;
  // Holds a quote, a backslash and a newline, the three characters that need escaping in the JSON
  // string. The slash in GREETING, by contrast, is written unescaped.
  m.health.status = HealthStatus::unhealthy("said \"no\" \\ then\nstopped");
  m.health.consecutive_failures = 3;
  // 1'000 ns is a whole number of microseconds and is written with six digits, .000001. The 1'500
  // ns below is not, so it takes nine digits, .000001500. The 120 ms of started_at needs three,
  // .120.
  m.health.last_check = at(2024, 1, 2, 3, 4, 6, 1'000);
  m.health.next_check = at(2024, 1, 2, 3, 4, 16, 1'500);
  // next_eligible stays unset, as does static_info on the marker, so the golden text also covers
  // optional values written as null.
  m.restart.count = 2;
  m.restart.last_restart = at(2024, 1, 2, 3, 0, 0);
  m.restart.consecutive_failures = 1;
  m.created_at = at(2024, 1, 2, 3, 4, 5, 120'000'000);
  m.updated_at = at(2024, 1, 2, 3, 4, 5);
  return m;
}

// In a raw string the backslashes are literal, so \" and \n below are the JSON escapes themselves.
// The text ends at the closing brace without a newline, and the accented letters must be stored as
// UTF-8 in the source to match the bytes in golden_marker().
constexpr std::string_view kGolden = R"({
  "service_name": "api",
  "service_type": "binary",
  "service_runtime_hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "process": {
    "pid": 4242,
    "port": 8080,
    "binary_path": "/data/cache/services/api/0123456789abcdef/extracted/bin/api",
    "env": {
      "API_MODE": "production",
      "GREETING": "héllo / wörld"
    },
    "args": [
      "--port",
      "8080",
      ""
    ],
    "started_at": "2024-01-02T03:04:05.120Z",
    "stdout_path": "/data/services/api/stdout.log",
    "stderr_path": "/data/services/api/stderr.log"
  },
  "static_info": null,
  "health": {
    "status": "unhealthy",
    "status_reason": "said \"no\" \\ then\nstopped",
    "consecutive_failures": 3,
    "last_check": "2024-01-02T03:04:06.000001Z",
    "next_check": "2024-01-02T03:04:16.000001500Z"
  },
  "restart": {
    "count": 2,
    "last_restart": "2024-01-02T03:00:00Z",
    "next_eligible": null,
    "consecutive_failures": 1
  },
  "created_at": "2024-01-02T03:04:05.120Z",
  "updated_at": "2024-01-02T03:04:05Z"
})";

// Writes a marker in the indented file form. It uses EXPECT because gtest's ASSERT macros need a
// function returning void; on failure the empty string keeps the caller from reading a result that
// is not there.
std::string write(const InstanceMarker& m) {
  auto bytes = write_marker_json(m);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// Reads a marker that should be valid. The message after << is evaluated only when the check
// fails, so error() is not touched on success. A failed read yields a default marker, and the
// caller's comparisons then run on that.
InstanceMarker parse(std::string_view text) {
  auto m = parse_marker_json(text);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return m.ok() ? *m : InstanceMarker{};
}

// Turns the outcome into one string so that tables can compare it directly. "<parsed>" stands for
// success: a bad text that is wrongly accepted then shows up as a plain mismatch, and a good text
// can be checked the same way.
std::string parse_error(std::string_view text) {
  auto m = parse_marker_json(text);
  return m.ok() ? std::string("<parsed>") : m.error().message;
}

// Same scheme as parse_error, but for one record read on its own, so columns count from the start
// of that record. T cannot be deduced from the argument and has to be named at the call.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = doc::from_json<T>(text);
  return r.ok() ? std::string("<parsed>") : r.error().message;
}

// Gives the one-line form without spaces, in contrast to the indented form from write(). The
// writer appends to the local string it was given, so the text is ready once serialize returns.
template <typename T>
std::string compact(const T& record) {
  std::string out;
  doc::JsonWriter w(out);
  record.serialize(w);
  return out;
}

// ---- Marker file form ----------------------------------------------------------------------

TEST(MarkerFile, GoldenFileIsByteIdenticalAfterWriteReadWrite) {
  // The first comparison pins the writer and the second shows that reading loses nothing. Writing
  // the reread marker then shows that a load and save cycle leaves the file unchanged.
  const std::string written = write(golden_marker());
  EXPECT_EQ(written, kGolden);
  const InstanceMarker reread = parse(written);
  EXPECT_EQ(reread, golden_marker());
  EXPECT_EQ(write(reread), kGolden);
}

TEST(MarkerFile, StaticMarkerWritesEmptyContainersAndNullProcess) {
  // Health and restart keep their defaults. The expected text shows two kinds of absence: unset
  // times are written as null, while status_reason is left out altogether unless the status is
  // unhealthy.
  InstanceMarker m;
  m.service_name = "site";
  m.service_type = "static";
  m.service_runtime_hash = "h";
  m.static_info = StaticInfo{8081, "/cache/site/extracted", "/", at(2024, 1, 2, 3, 4, 5)};
  m.created_at = m.updated_at = at(2024, 1, 2, 3, 4, 5);
  constexpr std::string_view expected = R"({
  "service_name": "site",
  "service_type": "static",
  "service_runtime_hash": "h",
  "process": null,
  "static_info": {
    "port": 8081,
    "extracted_path": "/cache/site/extracted",
    "root_path": "/",
    "mounted_at": "2024-01-02T03:04:05Z"
  },
  "health": {
    "status": "unknown",
    "consecutive_failures": 0,
    "last_check": null,
    "next_check": null
  },
  "restart": {
    "count": 0,
    "last_restart": null,
    "next_eligible": null,
    "consecutive_failures": 0
  },
  "created_at": "2024-01-02T03:04:05Z",
  "updated_at": "2024-01-02T03:04:05Z"
})";
  EXPECT_EQ(write(m), expected);
  EXPECT_EQ(parse(expected), m);

  // Empty containers are written as {} and [] on the key's own line, even in the indented form.
  // The search text spans both keys, so it also fixes their order and the four-space indent.
  InstanceMarker b = golden_marker();
  b.process->env.clear();
  b.process->args.clear();
  const std::string text = write(b);
  EXPECT_NE(text.find("\"env\": {},\n    \"args\": [],"), std::string::npos) << text;
}

TEST(MarkerFile, OffsetTimestampsAreReadAsUtcAndWrittenBackWithZ) {
  std::string text(kGolden);
  // The key is part of the search text because started_at carries the same time; searching for the
  // time alone would change the wrong field.
  const std::string utc = "\"created_at\": \"2024-01-02T03:04:05.120Z\"";
  // 05:04:05.120 at +02:00 is two hours ahead of UTC, which gives 03:04:05.120Z, the golden value.
  // The offset itself is not kept, so writing the marker restores kGolden exactly.
  text.replace(text.find(utc), utc.size(), "\"created_at\": \"2024-01-02T05:04:05.120+02:00\"");
  const InstanceMarker m = parse(text);
  EXPECT_EQ(m.created_at, at(2024, 1, 2, 3, 4, 5, 120'000'000));
  EXPECT_EQ(write(m), kGolden);
}

TEST(MarkerFile, ReaderToleratesOrderUnknownKeysMissingOptionalRecordsAndBlankLines) {
  // The nested "note" has to be skipped as a whole. "Service_Name" differs in case and therefore
  // counts as unknown, neither setting the name nor clashing with "service_name". static_info, the
  // health times and the restart times are absent, and whitespace follows the closing brace.
  const std::string text =
      "{\"note\":{\"deep\":[1,{\"x\":null}]},\"updated_at\":\"2024-01-02T03:04:05Z\","
      "\"created_at\":\"2024-01-02T03:04:05Z\",\"restart\":{\"count\":0,\"consecutive_failures\":0},"
      "\"health\":{\"status\":\"healthy\",\"consecutive_failures\":0},\"process\":null,"
      "\"service_runtime_hash\":\"h\",\"service_type\":\"static\",\"Service_Name\":\"x\",\"service_name\":\"s\"}\n\n \t\r\n";
  const InstanceMarker m = parse(text);
  EXPECT_EQ(m.service_name, "s");
  EXPECT_FALSE(m.process);
  EXPECT_FALSE(m.static_info);
  EXPECT_TRUE(m.health.status.is_healthy());
  EXPECT_FALSE(m.health.last_check);
}

TEST(MarkerFile, ListFormIsAccepted) {
  // Values are matched by position, in the order the writer uses for the keys, so that order is
  // also an input format. The restart list [1,null,null,0] reads as count, last_restart,
  // next_eligible and consecutive_failures. Health stays an object because its reader refuses a
  // list.
  const InstanceMarker m = parse(
      R"(["s","static","h",null,[8080,"/x","/","2024-01-02T03:04:05Z"],{"status":"unknown","consecutive_failures":0},)"
      R"([1,null,null,0],"2024-01-02T03:04:05Z","2024-01-02T03:04:05Z"])");
  ASSERT_TRUE(m.static_info);
  EXPECT_EQ(m.static_info->port, 8080);
  EXPECT_EQ(m.restart.count, 1u);
}

TEST(MarkerFile, PathThatIsNotUtf8CannotBeWritten) {
  InstanceMarker m = golden_marker();
  // The byte 0xFF cannot occur in UTF-8, yet a file system path may hold it. The write has to fail
  // as a whole instead of storing an altered path.
  m.process->stderr_path = std::string("/data/\xFF.log");
  auto bytes = write_marker_json(m);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, "path contains invalid UTF-8 characters");
}

// The exact error of every kind of bad marker text. Positions count bytes on the line; errors
// about missing fields stand after the closing brace.
struct BadMarker {
  // Label streamed into the failure message, since many of the texts differ by only a few
  // characters.
  const char* what;
  std::string text;
  std::string error;
};

// Returns a small valid binary marker with the first match of one fragment swapped for another. An
// empty first argument returns the text untouched. Fragments such as "consecutive_failures":0
// occur in both health and restart, so callers include the enclosing key to hit the right place.
std::string marker_with(std::string_view replace, std::string_view by) {
  std::string text =
      R"({"service_name":"s","service_type":"binary","service_runtime_hash":"h","process":{"pid":1,"binary_path":"/b",)"
      R"("env":{},"args":[],"started_at":"2024-01-02T03:04:05Z","stdout_path":"/o","stderr_path":"/e"},)"
      R"("health":{"status":"unknown","consecutive_failures":0},"restart":{"count":0,"consecutive_failures":0},)"
      R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"})";
  // Without this test an empty fragment would match at position 0 and the new text would be put in
  // front of the brace.
  if (!replace.empty()) {
    const auto pos = text.find(replace);
    // A fragment that no longer occurs means the base text and a table row have drifted apart.
    // Changing the base text also shifts the fixed columns in ReaderErrors.
    EXPECT_NE(pos, std::string::npos) << replace;
    text.replace(pos, replace.size(), by);
  }
  return text;
}

TEST(MarkerFile, ReaderErrors) {
  const std::string valid = marker_with("", "");
  // The base text must read cleanly first; otherwise the rows below could fail for a reason other
  // than the one they name.
  ASSERT_EQ(parse_error(valid), "<parsed>");
  const std::string n = std::to_string(valid.size());
  // A duplicate is reported at the end of its second key: {"service_name":"a", takes 20 bytes and
  // the key 14 more, giving column 34. Dropping health removes 55 bytes, hence size() - 55 for the
  // closing brace. For restart, the 10 bytes of the key and colon plus 4 for null give the 14.
  // Rows that replace process move the rest of the record under "x", which keeps its braces
  // balanced.
  const std::vector<BadMarker> cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "expected value at line 1 column 1"},
      {"trailing text", valid + "\n x", "trailing characters at line 2 column 2"},
      {"duplicate key", R"({"service_name":"a","service_name":"b"})", "duplicate field `service_name` at line 1 column 34"},
      {"duplicate null process", R"({"process":null,"process":null})", "duplicate field `process` at line 1 column 25"},
      {"missing health and created_at", marker_with(R"("health":{"status":"unknown","consecutive_failures":0},)", ""),
       "missing field `health` at line 1 column " + std::to_string(valid.size() - 55)},
      {"not an object", R"("abc")", "invalid type: string \"abc\", expected struct InstanceMarker at line 1 column 5"},
      {"short list", R"(["a"])", "invalid length 1, expected struct InstanceMarker with 9 elements at line 1 column 5"},
      {"process is text", marker_with(R"("process":{"pid":1,)", R"("process":"abc","x":{"pid":1,)"),
       "invalid type: string \"abc\", expected struct ProcessInfo at line 1 column 86"},
      {"process neither null nor a record", marker_with(R"("process":{"pid":1,)", R"("process":nul,"x":{"pid":1,)"),
       "expected ident at line 1 column 85"},
      {"restart null", marker_with(R"("restart":{"count":0,"consecutive_failures":0})", R"("restart":null)"),
       "invalid type: null, expected struct RestartInfo at line 1 column " +
           std::to_string(valid.find(R"("restart":)") + 14)},
      {"timestamp not text", marker_with(R"("updated_at":"2024-01-02T03:04:05Z")", R"("updated_at":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 355"},
      {"pid out of range", marker_with(R"("pid":1)", R"("pid":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 90"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.what;
}

// ---- Validation, type tests, touch, clone, path ------------------------------------------------

TEST(InstanceMarker, ValidationReturnsTheFirstFailingRule) {
  struct Case {
    const char* type;
    bool process;
    bool static_info;
    const char* name;
    const char* hash;
    // Compared with the error value itself: validate() yields a text, not an object with a message
    // as the parsers do.
    const char* error;  // nullptr: valid
  };
  // Most rows break a single rule. The row with both name and hash empty breaks two and pins that
  // the name is checked before the hash. "Binary" shows that the type is compared with case.
  const Case cases[] = {
      {"Binary", true, false, "a", "h", "Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
      {"", true, false, "a", "h", "Invalid service_type: ''. Must be 'binary' or 'static'"},
      {"binary", false, true, "a", "h", "Binary service missing process information"},
      {"static", false, false, "a", "h", "Static service missing static information"},
      {"static", true, true, "a", "h", "Service cannot have both process and static information"},
      {"binary", true, false, "", "", "Service name cannot be empty"},
      {"binary", true, false, "a", "", "Service runtime hash cannot be empty"},
      {"binary", true, false, "a", "h", nullptr},
      {"static", false, true, "a", "h", nullptr},
  };
  for (const auto& c : cases) {
    InstanceMarker m;
    m.service_type = c.type;
    // A default record is enough for the valid rows, so validate() looks at whether the record is
    // present and does not judge its pid or paths.
    if (c.process) m.process = ProcessInfo{};
    if (c.static_info) m.static_info = StaticInfo{};
    m.service_name = c.name;
    m.service_runtime_hash = c.hash;
    auto v = m.validate();
    if (c.error) {
      ASSERT_FALSE(v.ok()) << c.type;
      EXPECT_EQ(v.error(), c.error);
    } else {
      EXPECT_TRUE(v.ok()) << c.type;
    }
  }
}

TEST(InstanceMarker, TypeTestsLookAtTypeAndOwnRecordOnly) {
  InstanceMarker m;
  m.service_type = "binary";
  // Both records are set, which validate() refuses, so that the answer can depend only on
  // service_type. With "Binary" the process is still there, yet is_binary() turns false.
  m.process = ProcessInfo{};
  m.static_info = StaticInfo{};
  EXPECT_TRUE(m.is_binary());
  EXPECT_FALSE(m.is_static());
  m.service_type = "Binary";
  EXPECT_FALSE(m.is_binary());
  m.service_type = "static";
  EXPECT_TRUE(m.is_static());
}

TEST(InstanceMarker, TouchChangesOnlyUpdatedAtAndCloneIsDeep) {
  const InstanceMarker original = golden_marker();
  InstanceMarker copy = original.clone();
  // Taken before touch(), so the new time can be checked without knowing it. The check allows
  // equality because two clock readings may give the same instant.
  const auto before = doc::utc_now();
  copy.touch();
  EXPECT_GE(copy.updated_at, before);
  EXPECT_EQ(copy.created_at, original.created_at);
  // Putting the old time back lets one comparison of the whole record show that touch() left the
  // remaining fields alone, including any added to the comparison later.
  copy.updated_at = original.updated_at;
  EXPECT_EQ(copy, original);
  // Changes a map inside the optional process of the copy. Had the clone shared that storage, the
  // new key would show up in the original.
  copy.process->env["NEW"] = "1";
  EXPECT_FALSE(original.process->env.contains("NEW"));

  // The same independence for a whole map: the cloned entry turns healthy while the entry in the
  // source map stays unhealthy.
  MarkerMap map{{"api", original}};
  MarkerMap cloned = clone_marker_map(map);
  cloned["api"].health.status = HealthStatus::healthy();
  EXPECT_TRUE(map["api"].health.status.is_unhealthy());
}

TEST(InstanceMarker, KeyMatchersAreExact) {
  // These matchers map a key to an enum value, and ignore is how unknown keys end up being
  // skipped. There is no trimming or case folding, so " health" is unknown. Each matcher knows its
  // own record: "pid" is a process field but is ignored for static info.
  EXPECT_EQ(visit_instance_marker_field("service_name"), MarkerField::service_name);
  EXPECT_EQ(visit_instance_marker_field("updated_at"), MarkerField::updated_at);
  EXPECT_EQ(visit_instance_marker_field("Service_Name"), MarkerField::ignore);
  EXPECT_EQ(visit_instance_marker_field(" health"), MarkerField::ignore);
  EXPECT_EQ(visit_process_info_field("stderr_path"), ProcessInfoField::stderr_path);
  EXPECT_EQ(visit_process_info_field("cwd"), ProcessInfoField::ignore);
  EXPECT_EQ(visit_static_info_field("mounted_at"), StaticInfoField::mounted_at);
  EXPECT_EQ(visit_static_info_field("pid"), StaticInfoField::ignore);
}

TEST(InstanceMarker, MarkerPathTakesTheNameAsOneComponent) {
  // The path is the base directory, then "services", the name and "instance.json". The name must
  // stay one component: with ".." the path would leave the services directory, and with "a/b" it
  // would gain a level.
  auto p = marker_path("/data", "api");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->native(), "/data/services/api/instance.json");
  // The name with the NUL byte is built with an explicit length of 3, since a plain literal would
  // end at the NUL and give the valid name "a". The last entry is one over the limit: 255
  // characters pass below, 256 do not.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("C:x"), std::string("a\0b", 3), std::string(256, 'x')}) {
    auto refused = marker_path("/data", bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), OrchestratorError::Kind::Manifest);
    EXPECT_TRUE(refused.error().message().starts_with("Invalid service name ")) << refused.error().message();
  }
  EXPECT_EQ(marker_path("/data", "").error().message(), "Invalid service name \"\": must not be empty");
  // The name is quoted and escaped in the message, so its newline appears as backslash and n and
  // the message stays on one line.
  EXPECT_EQ(marker_path("/data", "a/\nb").error().message(), "Invalid service name \"a/\\nb\": must not contain '/'");
  EXPECT_TRUE(marker_path("/data", std::string(255, 'x')).ok());
  EXPECT_TRUE(marker_path("/data", ".hidden").ok());
}

// ---- Process, static and restart records ----------------------------------------------------------

TEST(ProcessInfo, Reading) {
  // The environment key "A" appears twice and the later value wins, unlike a repeated field of the
  // record, which is an error. 06:05:03 at +02:00 is 04:05:03 UTC, "cwd" is skipped, and the
  // absent port reads as unset.
  const std::string base =
      R"({"pid":1,"binary_path":"/b","env":{"A":"1","A":"2"},"args":[],"started_at":"2024-01-02T06:05:03+02:00",)"
      R"("stdout_path":"/o","stderr_path":"/e","cwd":"/x"})";
  auto p = doc::from_json<ProcessInfo>(base);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_FALSE(p->port);
  EXPECT_EQ(p->env.at("A"), "2");
  EXPECT_EQ(p->started_at, at(2024, 1, 2, 4, 5, 3));

  struct Case {
    std::string text;
    std::string error;
  };
  // Missing fields are reported in record order: the first text lacks both pid and env and names
  // pid. 4294967296 and 65536 are 2^32 and 2^16, one above what u32 and u16 hold. Scalars of the
  // wrong type are reported at their last byte, but a sequence is reported before its bracket:
  // {"env": is 7 bytes, giving column 7.
  const std::vector<Case> cases = {
      {R"({"port":null,"binary_path":"/b","args":[],"started_at":"2024-01-02T03:04:05Z","stdout_path":"/o","stderr_path":"/e"})",
       "missing field `pid` at line 1 column 116"},
      {R"({"pid":1,"binary_path":"/b","args":[],"started_at":"2024-01-02T03:04:05Z","stdout_path":"/o"})",
       "missing field `env` at line 1 column 93"},
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"pid":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 14"},
      {R"({"binary_path":5})", "invalid type: integer `5`, expected path string at line 1 column 16"},
      {R"({"env":[]})", "invalid type: sequence, expected a map at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ProcessInfo>(c.text), c.error) << c.text;
  // The list form takes all eight fields by position, with null for the unset port. The pid is
  // 2^32 - 1, the largest value accepted.
  auto max = doc::from_json<ProcessInfo>(
      R"([4294967295,null,"/b",{},[],"2024-01-02T03:04:05Z","/o","/e"])");
  ASSERT_TRUE(max.ok()) << max.error().message;
  EXPECT_EQ(max->pid, 4294967295u);
}

TEST(StaticInfo, Reading) {
  // The object and list forms of the same data must give equal records.
  auto s = doc::from_json<StaticInfo>(R"({"port":8080,"extracted_path":"/x","root_path":"/","mounted_at":"2024-01-02T03:04:05Z"})");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->port, 8080);
  auto list = doc::from_json<StaticInfo>(R"([8080,"/x","/","2024-01-02T03:04:05Z"])");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(*list, *s);
  EXPECT_EQ(read_error<StaticInfo>(R"({"port":8080,"extracted_path":"/x","mounted_at":"2024-01-02T03:04:05Z"})"),
            "missing field `root_path` at line 1 column 71");
  // A static port is required, so null is refused here, while in a process record null simply
  // means no port.
  EXPECT_EQ(read_error<StaticInfo>(R"({"port":null})"), "invalid type: null, expected u16 at line 1 column 12");
  // A short list is noticed at its closing bracket: 1 + 4 + 1 + 4 + 1 bytes make column 11.
  EXPECT_EQ(read_error<StaticInfo>(R"([8080,"/x"])"),
            "invalid length 2, expected struct StaticInfo with 4 elements at line 1 column 11");
}

TEST(RestartInfo, WritingAndReading) {
  // Unset times are written as null, but the reader accepts them as missing too. The two counters
  // are always written and have no default when read.
  EXPECT_EQ(compact(RestartInfo{}), R"({"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0})");
  RestartInfo r;
  r.last_restart = at(2024, 1, 2, 4, 5, 3);
  EXPECT_EQ(compact(r), R"({"count":0,"last_restart":"2024-01-02T04:05:03Z","next_eligible":null,"consecutive_failures":0})");

  auto a = doc::from_json<RestartInfo>(R"({"count":3,"attempts":5,"consecutive_failures":1})");
  ASSERT_TRUE(a.ok()) << a.error().message;
  // The values stand in field order: count, last_restart, next_eligible, consecutive_failures. The
  // extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(*a, (RestartInfo{3, std::nullopt, std::nullopt, 1}));
  auto b = doc::from_json<RestartInfo>(R"([3,null,"2024-01-02T06:05:03+02:00",1])");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(*b, (RestartInfo{3, std::nullopt, at(2024, 1, 2, 4, 5, 3), 1}));

  struct Case {
    const char* text;
    const char* error;
  };
  // An empty object names count first, at its closing brace. A list with too many elements is not
  // a length error: the four expected values are read, and the surplus 5 at column 16 is reported
  // as trailing characters.
  const Case cases[] = {
      {"{}", "missing field `count` at line 1 column 2"},
      {R"({"count":0})", "missing field `consecutive_failures` at line 1 column 11"},
      {R"({"count":1,"count":2,"consecutive_failures":0})", "duplicate field `count` at line 1 column 18"},
      {"[1, null]", "invalid length 2, expected struct RestartInfo with 4 elements at line 1 column 9"},
      {"[1,null,null,0,5]", "trailing characters at line 1 column 16"},
      {"null", "invalid type: null, expected struct RestartInfo at line 1 column 4"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<RestartInfo>(c.text), c.error) << c.text;
}

// ---- Health record -------------------------------------------------------------------------------

TEST(HealthInfo, Writing) {
  EXPECT_EQ(compact(HealthInfo{}), R"({"status":"unknown","consecutive_failures":0,"last_check":null,"next_check":null})");
  // The status is flattened into the record, with its reason as a neighbouring key. An empty
  // reason is still written as "", because a reader that finds an unhealthy status without
  // status_reason refuses it.
  HealthInfo h{HealthStatus::unhealthy(""), 2, at(2025, 1, 22, 10, 15, 30, 123'000'000), std::nullopt};
  EXPECT_EQ(compact(h),
            R"({"status":"unhealthy","status_reason":"","consecutive_failures":2,"last_check":"2025-01-22T10:15:30.123Z","next_check":null})");
  auto back = doc::from_json<HealthInfo>(compact(h));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, h);
}

TEST(HealthInfo, Reading) {
  struct Case {
    std::string text;
    // When this is set the row expects success and the error text is unused; when it is empty the
    // row expects the error below.
    std::optional<HealthStatus> status;  // expected status when it reads
    std::string error;                   // expected error otherwise
  };
  // The status can be worked out only once the record is complete, since its reason may come
  // before or after it. Its errors therefore stand at the closing brace: a repeated status is
  // reported at column 64, the full length of the text, while a repeated consecutive_failures is
  // reported at the key, column 48. If both fields are missing, consecutive_failures is named
  // first.
  const std::vector<Case> cases = {
      {R"({"consecutive_failures":0,"status_reason":"x","status":"unhealthy"})", HealthStatus::unhealthy("x"), ""},
      {R"({"status":"healthy","status_reason":null,"consecutive_failures":0})", HealthStatus::healthy(), ""},
      {R"({"status":"unknown","consecutive_failures":0,"extra":{"a":[1]},"more":[{}]})", HealthStatus::unknown(), ""},
      {R"({"status":{"healthy":null},"consecutive_failures":0})", HealthStatus::healthy(), ""},
      {R"({"status":"unhealthy","consecutive_failures":0})", std::nullopt,
       "missing field `status_reason` at line 1 column 47"},
      {R"({"status":"healthy","status_reason":"x","consecutive_failures":0})", std::nullopt,
       "invalid type: string \"x\", expected unit variant HealthStatus::Healthy at line 1 column 65"},
      {R"({"status":"Healthy","consecutive_failures":0})", std::nullopt,
       "unknown variant `Healthy`, expected one of `unknown`, `healthy`, `unhealthy` at line 1 column 45"},
      {R"({"status":5,"consecutive_failures":0})", std::nullopt,
       "invalid type: integer `5`, expected string or map at line 1 column 37"},
      {R"({"status_reason":"x"})", std::nullopt, "missing field `consecutive_failures` at line 1 column 21"},
      {R"({"last_check":null})", std::nullopt, "missing field `consecutive_failures` at line 1 column 19"},
      {R"({"consecutive_failures":0})", std::nullopt, "missing field `status` at line 1 column 26"},
      {R"({"status":"unknown","status":"unknown","consecutive_failures":0})", std::nullopt,
       "duplicate field `status` at line 1 column 64"},
      {R"({"consecutive_failures":0,"consecutive_failures":0})", std::nullopt,
       "duplicate field `consecutive_failures` at line 1 column 48"},
      {R"({"consecutive_failures":4294967296,"status":"unknown"})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"([0,"unknown"])", std::nullopt, "invalid type: sequence, expected struct HealthInfo at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = doc::from_json<HealthInfo>(c.text);
    // ASSERT stops the whole test at the first row that should read but does not, because the
    // status could not be looked at. Rows expecting an error use EXPECT, so the remaining rows
    // still run.
    if (c.status) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->status, *c.status) << c.text;
    } else {
      EXPECT_EQ(r.ok() ? "<parsed>" : r.error().message, c.error) << c.text;
    }
  }
  // The largest u32 is accepted, the offset time is converted to 10:15:30 UTC, and the missing
  // next_check reads as unset.
  auto max = doc::from_json<HealthInfo>(
      R"({"status":"unknown","consecutive_failures":4294967295,"last_check":"2025-01-22T12:15:30+02:00"})");
  ASSERT_TRUE(max.ok()) << max.error().message;
  EXPECT_EQ(max->consecutive_failures, 4294967295u);
  EXPECT_EQ(max->last_check, at(2025, 1, 22, 10, 15, 30));
  EXPECT_FALSE(max->next_check);
}

TEST(HealthInfo, DebugTexts) {
  // Optional values print as None or Some(...), with times in the same form as in JSON. The reason
  // of an unhealthy status is quoted and escaped, so an empty reason shows as "" and a newline
  // cannot break a log line.
  EXPECT_EQ(HealthInfo{}.debug_string(),
            "HealthInfo { status: Unknown, consecutive_failures: 0, last_check: None, next_check: None }");
  HealthInfo h{HealthStatus::healthy(), 0, at(2025, 1, 22, 10, 15, 30, 123'000'000),
               at(2025, 1, 22, 10, 15, 40, 123'000'000)};
  EXPECT_EQ(h.debug_string(),
            "HealthInfo { status: Healthy, consecutive_failures: 0, last_check: Some(2025-01-22T10:15:30.123Z), "
            "next_check: Some(2025-01-22T10:15:40.123Z) }");
  EXPECT_EQ(HealthStatus::unhealthy("a \"b\" \\ c\n").debug_string(), R"j(Unhealthy("a \"b\" \\ c\n"))j");
  EXPECT_EQ(HealthStatus::unhealthy("").debug_string(), R"j(Unhealthy(""))j");
}

// ---- Status records ------------------------------------------------------------------------------

TEST(ServiceStatus, FromProcessTakesThePortArgument) {
  // This process has port 8080 but the call passes no port, and the status ends up without one:
  // the argument decides, not the record. Health and restart are left at their defaults because a
  // process record carries neither.
  ProcessInfo p = golden_marker().process.value();
  const ServiceStatus s = ServiceStatus::from_process(p, std::nullopt);
  EXPECT_EQ(s.state, ServiceState::Running);
  EXPECT_EQ(s.pid, 4242u);
  EXPECT_FALSE(s.port);
  EXPECT_EQ(s.started_at, p.started_at);
  EXPECT_EQ(s.stdout_path, p.stdout_path);
  EXPECT_EQ(s.health, HealthInfo{});
  EXPECT_EQ(s.restart, RestartInfo{});
}

TEST(ServiceStatus, FromMarker) {
  InstanceMarker m = golden_marker();
  // With the process port cleared and a static port of 9000, the status takes 9000; once the
  // process port is 8080 again, it wins. The differing numbers show which record the port came
  // from.
  m.process->port.reset();
  m.static_info = StaticInfo{9000, "/x", "/", at(2024, 5, 6, 7, 8, 9)};
  EXPECT_EQ(ServiceStatus::from_marker(m).port, 9000);
  m.process->port = 8080;
  EXPECT_EQ(ServiceStatus::from_marker(m).port, 8080);
  EXPECT_EQ(ServiceStatus::from_marker(m).health.status, HealthStatus::unhealthy("said \"no\" \\ then\nstopped"));

  // Without a process, started_at comes from mounted_at and there is no pid. In the JSON, unset
  // fields such as pid and stopped_at are null, but stdout_path and stderr_path are left out.
  m.process.reset();
  const ServiceStatus site = ServiceStatus::from_marker(m);
  EXPECT_EQ(site.started_at, at(2024, 5, 6, 7, 8, 9));
  EXPECT_FALSE(site.pid);
  EXPECT_EQ(compact(site),
            R"({"state":"Running","pid":null,"port":9000,"started_at":"2024-05-06T07:08:09Z","stopped_at":null,)"
            R"("error_message":null,"health":{"status":"unhealthy","status_reason":"said \"no\" \\ then\nstopped",)"
            R"("consecutive_failures":3,"last_check":"2024-01-02T03:04:06.000001Z","next_check":"2024-01-02T03:04:16.000001500Z"},)"
            R"("restart":{"count":2,"last_restart":"2024-01-02T03:00:00Z","next_eligible":null,"consecutive_failures":1}})");

  // With neither record the state is still Running, so from_marker takes it from the existence of
  // a marker and does not check that anything runs.
  m.static_info.reset();
  const ServiceStatus none = ServiceStatus::from_marker(m);
  EXPECT_EQ(none.state, ServiceState::Running);
  EXPECT_FALSE(none.pid || none.port || none.started_at || none.stdout_path || none.stderr_path);
}

TEST(ServiceInstance, FromServiceAndJson) {
  // Covers the default state, the flattened JSON and the failure path with one manifest service.
  manifest::Service service;
  service.name = "web";
  service.label = "Web";
  service.source = "https://example.invalid/web.zip";
  service.config = manifest::ServiceConfig(manifest::ServiceConfig::Binary{});
  const ServiceInstance stopped = ServiceInstance::from_service(service);
  const ServiceInstance downloading = ServiceInstance::from_service(service, ServiceState::Downloading);
  EXPECT_EQ(stopped.service, service);
  EXPECT_FALSE(stopped.status.port);
  // After the state is set back, the two instances must be equal, which shows that the state
  // argument influences nothing else.
  ServiceInstance same = downloading;
  same.status.state = ServiceState::Stopped;
  EXPECT_EQ(same, stopped);

  // The instance is written as the service's own object with a status key added at the end. The
  // expected text is built the same way: drop the closing brace, append the status, close again.
  // Changes to the service's JSON therefore need no edit here.
  std::string expected = service.to_json();
  expected.pop_back();
  expected += R"(,"status":{"state":"Stopped","pid":null,"port":null,"started_at":null,"stopped_at":null,)"
              R"("error_message":null,"health":{"status":"unknown","consecutive_failures":0,"last_check":null,)"
              R"("next_check":null},"restart":{"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0}}})";
  auto json = stopped.to_json();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, expected);

  // A port configured for a static site is already put in the status of a stopped instance, before
  // any marker exists.
  manifest::ServiceConfig::Static site;
  site.port = 8080;
  service.config = manifest::ServiceConfig(site);
  EXPECT_EQ(ServiceInstance::from_service(service).status.port, 8080);

  ServiceInstance bad = stopped;
  // 0xC0 never occurs in valid UTF-8. The log path lies inside the nested status, so this shows
  // that the error travels from there up to to_json().
  bad.status.stdout_path = std::string("/\xC0.log");
  auto failed = bad.to_json();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "path contains invalid UTF-8 characters");
}

TEST(ServiceState, DisplayAndActions) {
  EXPECT_EQ(to_string(ServiceState::Stopped), "Stopped");
  EXPECT_EQ(to_string(ServiceState::Downloading), "Downloading");
  EXPECT_EQ(to_string(ServiceState::Failed), "Failed");
  // An action without data prints its bare name; the waiting action adds the dependency in quotes,
  // escaped as in the health texts. The outer parentheses protect the commas within the braces
  // from the macro.
  EXPECT_EQ((ReconcileAction{ReconcileAction::Kind::HealthCheck, {}}.debug_string()), "HealthCheck");
  EXPECT_EQ(ReconcileAction::waiting_for_dependency("db").debug_string(), R"j(WaitingForDependency("db"))j");
  EXPECT_EQ(ReconcileAction::waiting_for_dependency("say \"hi\"").debug_string(),
            R"j(WaitingForDependency("say \"hi\""))j");
}

TEST(WorkList, CopiesEveryManifestServiceWithItsDiscoveredInstance) {
  manifest::Manifest m;
  // An empty manifest gives no work, and the manifest alone decides which services are listed.
  EXPECT_TRUE(collect_work_list(m, {}).empty());
  manifest::Service a;
  a.name = "a";
  manifest::Service b;
  b.name = "b";
  m.services = {{"a", a}, {"b", b}};
  // Only "a" has a discovered instance. "b" must still be listed, with an empty instance, or a
  // service not seen before would never be handled.
  const std::unordered_map<std::string, ServiceInstance> found = {{"a", ServiceInstance::from_service(a)}};
  auto items = collect_work_list(m, found);
  ASSERT_EQ(items.size(), 2u);
  // The checks go by name rather than by index, so no order of the work list is promised here.
  for (const auto& item : items) {
    EXPECT_EQ(item.service.name, item.name);
    EXPECT_EQ(item.instance.has_value(), item.name == "a");
  }
}

TEST(ReconcilerStatus, JsonAndLogEntries) {
  ReconcilerStatus s;
  // The reconciler's state is written in lower case, while a service's state is capitalised. Unset
  // values are null and the counters are written even when zero.
  EXPECT_EQ(compact(s),
            R"({"status":"stopped","manifest_version":null,"last_reconciliation_at":null,"next_reconciliation_at":null,)"
            R"("services_total":0,"services_running":0,"services_stopped":0,"services_failed":0,"services_starting":0,)"
            R"("services_downloading":0,"services_initializing":0,"services_not_supported":0})");
  s.status = ReconcilerStatusEnum::Running;
  s.manifest_version = "1.0";
  s.last_reconciliation_at = at(2025, 1, 1, 0, 0, 0);
  s.next_reconciliation_at = at(2025, 1, 1, 0, 0, 5);
  // The counters are plain values written as given; the total of 3 is set by hand to match 2
  // running and 1 stopped, not derived from them.
  s.services_total = 3;
  s.services_running = 2;
  s.services_stopped = 1;
  EXPECT_EQ(compact(s),
            R"({"status":"running","manifest_version":"1.0","last_reconciliation_at":"2025-01-01T00:00:00Z",)"
            R"("next_reconciliation_at":"2025-01-01T00:00:05Z","services_total":3,"services_running":2,)"
            R"("services_stopped":1,"services_failed":0,"services_starting":0,"services_downloading":0,)"
            R"("services_initializing":0,"services_not_supported":0})");

  // An empty log gives an empty array. Below, 5'000'000 ns becomes .005 with leading zeros kept,
  // and an empty message is still written.
  EXPECT_EQ(log_entries_json({}), "[]");
  EXPECT_EQ(log_entries_json({{at(2025, 1, 1, 0, 0, 0, 5'000'000), "info", "say \"hi\" \\", LogSource::Stdout},
                              {at(2025, 1, 1, 0, 0, 1), "error", "", LogSource::Stderr}}),
            R"([{"timestamp":"2025-01-01T00:00:00.005Z","level":"info","message":"say \"hi\" \\","source":"stdout"},)"
            R"({"timestamp":"2025-01-01T00:00:01Z","level":"error","message":"","source":"stderr"}])");
}

// ---- Schemas ----------------------------------------------------------------------------------------

TEST(Schemas, ComponentTexts) {
  // Properties are listed alphabetically, while "required" keeps its own order, here count first.
  // Nullable times have the type pair string and null and are not required. The j delimiter is
  // needed because the text "backoff)" followed by a quote would end an ordinary raw string early.
  EXPECT_EQ(doc::write_schema(RestartInfo::schema()),
            R"({"type":"object","description":"Contains restart policy state and history",)"
            R"("required":["count","consecutive_failures"],"properties":{)"
            R"j("consecutive_failures":{"type":"integer","format":"int32","description":"Number of consecutive failures (H8: for exponential backoff)","minimum":0.0},)j"
            R"("count":{"type":"integer","format":"int32","description":"Number of restarts performed","minimum":0.0},)"
            R"("last_restart":{"type":["string","null"],"format":"date-time","description":"Timestamp of the last restart"},)"
            R"("next_eligible":{"type":["string","null"],"format":"date-time","description":"When the service is eligible for the next restart"}}})");
  // There is one alternative per status, and status_reason is required in the unhealthy one alone,
  // in line with what the reader demands.
  EXPECT_EQ(doc::write_schema(HealthStatus::schema()),
            R"({"oneOf":[{"type":"object","required":["status"],"properties":{"status":{"type":"string","enum":["unknown"]}}},)"
            R"({"type":"object","required":["status"],"properties":{"status":{"type":"string","enum":["healthy"]}}},)"
            R"({"type":"object","required":["status_reason","status"],"properties":{"status":{"type":"string","enum":["unhealthy"]},)"
            R"("status_reason":{"type":"string"}}}],"description":"Represents the health status of a service"})");
  // allOf joins the status schema with the record's own fields because the JSON holds them side by
  // side in one object. ServiceInstance below uses the same construction for its service.
  EXPECT_EQ(doc::write_schema(HealthInfo::schema()),
            R"({"allOf":[{"$ref":"#/components/schemas/HealthStatus","description":"Current health status"},)"
            R"({"type":"object","required":["consecutive_failures"],"properties":{)"
            R"("consecutive_failures":{"type":"integer","format":"int32","description":"Number of consecutive failed health checks","minimum":0.0},)"
            R"("last_check":{"type":["string","null"],"format":"date-time","description":"Timestamp of the last health check"},)"
            R"("next_check":{"type":["string","null"],"format":"date-time","description":"When the next health check should be performed"}}}],)"
            R"("description":"Contains health check state and history"})");
  EXPECT_EQ(doc::write_schema(ServiceStatus::state_schema()),
            R"({"type":"string","description":"Represents the current state of a service",)"
            R"("enum":["Stopped","Downloading","Starting","Running","Stopping","Failed"]})");
  // The two log paths and the other optional fields are nullable and not required, which fits both
  // ways of writing absence: as null or by leaving the key out.
  EXPECT_EQ(doc::write_schema(ServiceStatus::schema()),
            R"({"type":"object","description":"Contains the runtime status information for a service",)"
            R"("required":["state","health","restart"],"properties":{)"
            R"("error_message":{"type":["string","null"],"description":"Error message if the service failed"},)"
            R"("health":{"$ref":"#/components/schemas/HealthInfo","description":"Health check information"},)"
            R"j("pid":{"type":["integer","null"],"format":"int32","description":"Process ID if the service is running (for binary services)","minimum":0.0},)j"
            R"("port":{"type":["integer","null"],"format":"int32","description":"Port the service is listening on","minimum":0.0},)"
            R"("restart":{"$ref":"#/components/schemas/RestartInfo","description":"Restart policy information"},)"
            R"("started_at":{"type":["string","null"],"format":"date-time","description":"When the service was started"},)"
            R"("state":{"$ref":"#/components/schemas/ServiceState","description":"Current state of the service"},)"
            R"("stderr_path":{"type":["string","null"],"description":"Path to stderr log file"},)"
            R"("stdout_path":{"type":["string","null"],"description":"Path to stdout log file"},)"
            R"("stopped_at":{"type":["string","null"],"format":"date-time","description":"When the service was stopped"}}})");
  EXPECT_EQ(doc::write_schema(ServiceInstance::schema()),
            R"({"allOf":[{"$ref":"#/components/schemas/Service","description":"The service configuration from the manifest"},)"
            R"({"type":"object","required":["status"],"properties":{"status":{"$ref":"#/components/schemas/ServiceStatus",)"
            R"("description":"The current status of the service"}}}],)"
            R"("description":"Represents a service instance with its configuration and current status"})");
  // These counters have no format and a minimum of 0, whereas the 32-bit counters above carry
  // int32 and 0.0. The comparison is textual, so the two spellings are not interchangeable.
  EXPECT_EQ(doc::write_schema(ReconcilerStatus::schema()),
            R"({"type":"object","description":"Status of the reconciler itself","required":["status","services_total",)"
            R"("services_running","services_stopped","services_failed","services_starting","services_downloading",)"
            R"("services_initializing","services_not_supported"],"properties":{)"
            R"("last_reconciliation_at":{"type":["string","null"],"format":"date-time"},)"
            R"("manifest_version":{"type":["string","null"]},)"
            R"("next_reconciliation_at":{"type":["string","null"],"format":"date-time"},)"
            R"("services_downloading":{"type":"integer","minimum":0},"services_failed":{"type":"integer","minimum":0},)"
            R"("services_initializing":{"type":"integer","minimum":0},"services_not_supported":{"type":"integer","minimum":0},)"
            R"("services_running":{"type":"integer","minimum":0},"services_starting":{"type":"integer","minimum":0},)"
            R"("services_stopped":{"type":"integer","minimum":0},"services_total":{"type":"integer","minimum":0},)"
            R"("status":{"$ref":"#/components/schemas/ReconcilerStatusEnum"}}})");
  EXPECT_EQ(doc::write_schema(reconciler_status_enum_schema()),
            R"({"type":"string","description":"Reconciler status enum","enum":["running","stopped"]})");
  EXPECT_EQ(doc::write_schema(LogEntry::schema()),
            R"({"type":"object","description":"Log entry from a service","required":["timestamp","level","message","source"],)"
            R"("properties":{"level":{"type":"string"},"message":{"type":"string"},"source":{"$ref":"#/components/schemas/LogSource"},)"
            R"("timestamp":{"type":"string","format":"date-time"}}})");
  // The schema lists a third source, "system", besides the two process streams used in the log
  // test.
  EXPECT_EQ(doc::write_schema(log_source_schema()),
            R"({"type":"string","description":"Source of log entry","enum":["stdout","stderr","system"]})");
}

TEST(Schemas, CollectorsAppendTheirComponentsInOrder) {
  // Reduces a list to its component names, since the schema texts are checked in the test above
  // and only presence and order matter here.
  auto names = [](const doc::SchemaList& list) {
    std::vector<std::string> out;
    for (const auto& [name, _] : list) out.push_back(name);
    return out;
  };
  doc::SchemaList list;
  // A record adds the components it refers to but not itself. HealthStatus comes last because it
  // is reached through HealthInfo, after the direct references.
  ServiceStatus::schemas(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}));

  list.clear();
  // Called twice on purpose: collectors append without looking for entries already present, so a
  // caller that needs unique names has to remove repeats itself.
  ReconcilerStatus::schemas(list);
  ReconcilerStatus::schemas(list);
  LogEntry::schemas(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"ReconcilerStatusEnum", "ReconcilerStatusEnum", "LogSource"}));

  list.clear();
  ServiceInstance::schemas(list);
  const auto all = names(list);
  // Two leading names plus four trailing ones make six. The check also has to come first because
  // all.end() - 4 is valid only if there are that many elements.
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(all[0], "Service");
  EXPECT_EQ(all[1], "ServiceStatus");
  // Compares just the last four names, so components that the service schema adds in between can
  // change without breaking this test.
  const std::vector<std::string> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}));
}

}  // namespace
}  // namespace orvanta::reconciler
