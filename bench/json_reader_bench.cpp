// Reading a ~1 MiB manifest-like JSON document: our pull reader straight into small records,
// against nlohmann::json::parse of the same bytes (a DOM), and nlohmann parse plus extraction into
// the same records. The document is generated here: many services with environment maps,
// argument lists, nested settings objects and keys the records do not know.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "document/json_writer.h"
#include "document/reader.h"

namespace {

using namespace orvanta::doc;

// One parsed health check. The initializer of retries matters: a document without that key leaves
// the value at 3, while a missing endpoint or interval leaves an empty string, because deserialize
// makes no finish call.
struct Health {
  std::string endpoint;
  std::string interval;
  std::uint32_t retries = 3;

  static Health deserialize(Reader& r) {
    // The position in this list is the number the switch below tests, so a new or moved name needs
    // its case changed with it.
    static constexpr std::string_view kFields[] = {"endpoint", "interval", "retries"};
    Health h;
    RecordReader rec(r, "Health", kFields);
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: h.endpoint = read_string(r); break;
        case 1: h.interval = read_string(r); break;
        case 2: h.retries = read_u32(r); break;
        default: r.skip(); break;
      }
    }
    return h;
  }
};

// The target of both readers, so the two record benchmarks fill the same memory layout. An absent
// port stays nullopt, which keeps it apart from a port of 0.
struct Service {
  std::string label;
  std::string source;
  std::optional<std::uint16_t> port;
  std::unordered_map<std::string, std::string> env;
  std::vector<std::string> args;
  Health health;

  static Service deserialize(Reader& r) {
    // The last name differs from its member: the key health_check, index 5, fills health.
    // Generated keys such as name, description and restart are not listed here.
    static constexpr std::string_view kFields[] = {"label", "source", "port", "env", "args", "health_check"};
    Service s;
    RecordReader rec(r, "Service", kFields);
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: s.label = read_string(r); break;
        case 1: s.source = read_string(r); break;
        case 2: s.port = read_u16(r); break;
        case 3: s.env = read_string_map(r); break;
        case 4: s.args = read_string_list(r); break;
        // The nested record reads from the same Reader, so it has to consume exactly its own value
        // before rec.next() goes on with the service's next key.
        case 5: s.health = Health::deserialize(r); break;
        default: r.skip(); break;
      }
    }
    // The numbers are indices into kFields, here label and source, and must be kept in step when
    // the list is reordered.
    rec.finish({0, 1});
    return s;
  }
};

struct Manifest {
  std::string version;
  std::unordered_map<std::string, Service> services;

  static Manifest deserialize(Reader& r) {
    static constexpr std::string_view kFields[] = {"version", "services"};
    Manifest m;
    RecordReader rec(r, "Manifest", kFields);
    while (auto f = rec.next()) {
      switch (*f) {
        case 0: m.version = read_string(r); break;
        case 1: {
          r.begin_map("a map");
          std::string key;
          while (r.next_key(key, "a string")) m.services.insert_or_assign(key, Service::deserialize(r));
          break;
        }
        default: r.skip(); break;
      }
    }
    rec.finish({0, 1});
    return m;
  }
};

// Copies a finished DOM into the same records. Here at() throws when a key is missing, while the
// find() calls let port, env, args and health_check be absent. Once health_check is present all
// three of its keys are needed, with no fallback to 3 for retries; the generated document has them
// all.
Manifest from_nlohmann(const nlohmann::json& j) {
  Manifest m;
  m.version = j.at("version").get<std::string>();
  for (const auto& [name, sj] : j.at("services").items()) {
    Service s;
    s.label = sj.at("label").get<std::string>();
    s.source = sj.at("source").get<std::string>();
    if (auto it = sj.find("port"); it != sj.end()) s.port = it->get<std::uint16_t>();
    if (auto it = sj.find("env"); it != sj.end()) {
      for (const auto& [k, v] : it->items()) s.env.insert_or_assign(k, v.get<std::string>());
    }
    if (auto it = sj.find("args"); it != sj.end()) s.args = it->get<std::vector<std::string>>();
    if (auto it = sj.find("health_check"); it != sj.end()) {
      s.health.endpoint = it->at("endpoint").get<std::string>();
      s.health.interval = it->at("interval").get<std::string>();
      s.health.retries = it->at("retries").get<std::uint32_t>();
    }
    m.services.insert_or_assign(name, std::move(s));
  }
  return m;
}

// About 1 MiB of pretty-printed manifest with escapes and non-ASCII text here and there.
const std::string& document() {
  // Built once, on the first call, and shared by the benchmarks. Each of them calls document()
  // before its loop, so generation is not timed.
  static const std::string text = [] {
    std::string out;
    JsonWriter w(out, true);
    w.begin_object().member("version", "2025.01.31");
    w.key("services").begin_object();
    // The size is tested only before a service starts, so the text passes 1 MiB by at most the
    // last service and the closing braces.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      w.key("service-" + n).begin_object();
      // The quotes around the number and the two UTF-8 bytes of é make the readers handle escapes
      // and non-ASCII text in a field the records keep.
      w.member("name", "service-" + n).member("label", "Service \"" + n + "\" caf\xc3\xa9");
      w.member("description", "Runs worker number " + n + " of the fleet.\nSecond line\twith a tab.");
      w.member("source", "https://artifacts.example.invalid/releases/v1.2." + n + "/service-linux-amd64.tar.gz");
      // Ports repeat after 1000 services and stay within 8000 to 8999: service 1234 gets 8234.
      w.member("type", "binary").member("port", static_cast<std::uint16_t>(8000 + i % 1000));
      w.member("binary", "bin/service");
      w.key("env").begin_object();
      for (int k = 0; k < 10; ++k) w.member("VARIABLE_" + std::to_string(k), "value-" + n + "-" + std::to_string(k));
      w.end_object();
      w.key("args").begin_array();
      for (const char* a : {"--port", "{{port}}", "--data", "{{data_dir}}/db", "--verbose"}) w.string(a);
      w.end_array();
      w.key("health_check").begin_object().member("method", "http").member("endpoint", "/health")
          .member("interval", "10s").member("timeout", "3s").member("retries", 3).end_object();
      w.key("restart").begin_object().member("mode", "limited").member("attempts", 3).member("delay", "15s")
          .member("max_delay", "5m").end_object();
      w.key("resources").begin_object().member("memory", "512MiB").member("cpu", 0.5).end_object();
      // Each service names the one before it, and service 0 names itself, so the list is not empty
      // for the first one.
      w.key("depends_on").begin_array().string("service-" + std::to_string(i > 0 ? i - 1 : 0)).end_array();
      w.end_object();
    }
    w.end_object().end_object();
    return out;
  }();
  return text;
}

void BM_OrvantaReaderIntoRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The records are built and destroyed inside the iteration, so freeing them is part of the
    // measured time, as it is in the two loops below.
    auto m = from_json<Manifest>(text);
    if (!m.ok()) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  // Counts input bytes, not the size of the result, so the throughput of the three benchmarks can
  // be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseIntoRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The temporary DOM lives until the end of this statement, so its destruction is timed along
    // with the parse and the copying.
    auto m = from_nlohmann(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_OrvantaReaderIntoRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseIntoRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
