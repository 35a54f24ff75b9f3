// Artifact extraction: our extractor against bsdtar and unzip on the same archives, in one run.
// The archives come from extract_bench.sh (ORVANTA_EXTRACT_BENCH_DIR holds app.tar.gz and
// app.zip); every iteration unpacks into a fresh directory on the same file system.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/archive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
  const char* dir = std::getenv("ORVANTA_EXTRACT_BENCH_DIR");
  return dir ? fs::path(dir) : fs::path();
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds (user + system) used by the peer programs, which the benchmark's own CPU
// time does not see.
double g_child_cpu = 0;

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  g_child_cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `unpack` into data_dir()/out per iteration; the removal between iterations is not timed.
template <typename Unpack>
void measure(benchmark::State& state, const std::string& archive, Unpack unpack) {
  const fs::path dir = data_dir();
  if (dir.empty() || !fs::exists(dir / archive)) {
    state.SkipWithError("ORVANTA_EXTRACT_BENCH_DIR does not hold the archives (run extract_bench.sh)");
    return;
  }
  const fs::path out = dir / "out" / "extracted";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    g_child_cpu = 0;
    const double own_before = own_cpu();
    state.ResumeTiming();
    if (!unpack(dir / archive, out)) {
      state.SkipWithError("extraction failed");
      return;
    }
    state.PauseTiming();
    cpu += own_cpu() - own_before + g_child_cpu;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(dir / archive)));
  // CPU per extraction, ours or the peer's: steadier than wall time on a busy machine.
  state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
  fs::remove_all(dir / "out");
}

bool ours(const fs::path& archive, const fs::path& out) {
  auto result = orvanta::extract_archive(archive, out);
  if (!result.ok()) std::fprintf(stderr, "%s\n", result.error().c_str());
  return result.ok();
}

bool bsdtar(const fs::path& archive, const fs::path& out) {
  fs::create_directories(out);
  return run({"bsdtar", "-xf", archive.string(), "-C", out.string()});
}

bool unzip(const fs::path& archive, const fs::path& out) {
  return run({"unzip", "-q", "-o", archive.string(), "-d", out.string()});
}

void BM_Ours_TarGz(benchmark::State& s) { measure(s, "app.tar.gz", ours); }
void BM_Bsdtar_TarGz(benchmark::State& s) { measure(s, "app.tar.gz", bsdtar); }
void BM_Ours_Zip(benchmark::State& s) { measure(s, "app.zip", ours); }
void BM_Bsdtar_Zip(benchmark::State& s) { measure(s, "app.zip", bsdtar); }
void BM_Unzip_Zip(benchmark::State& s) { measure(s, "app.zip", unzip); }

BENCHMARK(BM_Ours_TarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bsdtar_TarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Ours_Zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bsdtar_Zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Unzip_Zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
