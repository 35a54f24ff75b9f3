// orvanta-fetch: fetches and unpacks one service artifact for the orchestrator.
//
//   orvanta-fetch artifact <source> <artifact dir> <extracted dir>
//
// The orchestrator runs this program for every download instead of doing the work itself, so
// its own process never maps libcurl, libarchive, libzip and the TLS, XML and compression
// libraries under them, and a decoder that a hostile archive makes fault ends this process, not
// the supervisor of every service.
//
// The source is an http(s) URL, downloaded into the artifact directory unless the archive is there
// already, or an absolute path of a local archive, used where it lies. The archive is then
// unpacked into the extracted directory, which appears whole or not at all.
//
// Progress goes to stdout, one JSON object per line with string members:
//   {"event":"downloading","text":<source, user information and query hidden>}
//   {"event":"downloaded","text":<archive path>}
//   {"event":"extracting"}
//   {"event":"completed"}
//   {"event":"failed","step":"download"|"extract","text":<why>}
// The program exits 0 after "completed", 1 after "failed", 2 on a usage error. SIGTERM or SIGINT
// end the transfer or the unpacking early and leave nothing partial behind; the program also
// ends when the process that started it does. Log lines go to stderr, at the level ORVANTA_LOG
// names (default warn).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "document/json_writer.h"
#include "document/utf8.h"
#include "error.h"
#include "utils/archive.h"
#include "utils/downloader.h"
#include "utils/logging.h"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

void emit(std::string_view event, std::string_view step = {}, std::string_view text = {}, bool has_text = false) {
  std::string line;
  doc::JsonWriter w(line);
  w.begin_object().key("event").string(event);
  if (!step.empty()) w.key("step").string(step);
  // Bytes that are not UTF-8 (a file name decoded from a URL) would make the line unreadable.
  if (has_text) w.key("text").string(doc::with_invalid_utf8_replaced(text));
  w.end_object();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emit_text(std::string_view event, std::string_view text) { emit(event, {}, text, true); }

int failed(std::string_view step, std::string_view text) {
  emit("failed", step, text, true);
  return 1;
}

// The source for log lines: local paths as they are, URLs without user information and query.
std::string shown_source(std::string_view source) {
  return is_local_source(source) ? std::string(source) : redact_url(source);
}

int fetch_artifact(const std::string& source, const fs::path& artifact_dir, const fs::path& extracted_dir,
                   std::stop_token stop) {
  emit_text("downloading", shown_source(source));
  auto located = archive_path_for(artifact_dir, source);
  if (!located) return failed("download", located.error());
  const fs::path archive = std::move(located).value();
  struct stat st {};
  if (is_local_source(source)) {
    if (::stat(archive.c_str(), &st) != 0) {
      const int e = errno;
      return failed("download", fmt::format("Local archive '{}' is not available: {}", archive.string(), os_error_text(e)));
    }
  } else if (::stat(archive.c_str(), &st) != 0) {
    auto client = create_download_client();
    RequestOptions request;
    request.stop = stop;
    Result<void> fetched = client ? download_to_file(*client, source, archive, request) : Result<void>(client.error());
    if (!fetched) return failed("download", download_failure_text(fetched.error()));
    emit_text("downloaded", archive.string());
  }
  emit("extracting");
  auto unpacked = extract_archive(archive, extracted_dir, {}, stop);
  if (!unpacked) return failed("extract", unpacked.error());
  emit("completed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the orchestrator: a transfer nobody waits for has no reason to go on.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const char* parent = std::getenv("ORVANTA_FETCH_PARENT");
  if (parent && std::to_string(::getppid()) != parent) return 1;  // it ended before the line above

  if (argc != 5 || std::string_view(argv[1]) != "artifact") {
    std::fprintf(stderr, "usage: %s artifact <source> <artifact dir> <extracted dir>\n", argv[0]);
    return 2;
  }
  const char* level = std::getenv("ORVANTA_LOG");
  logging::set_level(level && *level ? spdlog::level::from_str(level) : spdlog::level::warn);

  // Blocked before the worker starts, so only sigwait below ever takes these.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int status = 1;
  std::jthread worker([&](std::stop_token stop) {
    try {
      status = fetch_artifact(argv[2], argv[3], argv[4], stop);
    } catch (const std::exception& e) {
      status = failed("download", fmt::format("Download task failed: {}", e.what()));
    }
    ::kill(::getpid(), SIGUSR1);  // wakes the wait below
  });
  for (;;) {
    int received = 0;
    if (::sigwait(&signals, &received) != 0) continue;
    if (received == SIGUSR1) break;
    worker.request_stop();  // the transfer or the unpacking ends within about a second
  }
  worker.join();
  return status;
}
