// Runs `orvanta-fetch`, the helper program that downloads and unpacks service artifacts, and
// reads its progress. Artifacts are fetched out of process so the supervisor never maps the
// HTTP, TLS and archive libraries and a decoder fault on a hostile archive cannot end it.
// The helper lives beside the program that runs it; ORVANTA_FETCH_HELPER names another path.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.h"
#include "utils/platform.h"

namespace orvanta {

inline constexpr char kFetchHelperName[] = "orvanta-fetch";

struct FetchEvent {
  std::string event;  // "downloading", "downloaded", "extracting", "completed" or "failed"
  std::string step;   // of "failed": "download" or "extract"
  std::string text;   // the source shown, the archive path, or why it failed
};

// The helper's path: ORVANTA_FETCH_HELPER when set, else orvanta-fetch beside this program.
std::filesystem::path fetch_helper_program();

// Runs the helper for one artifact and hands each event to `on_event` on this thread as it
// arrives. A stop request sends the helper SIGTERM (it stops its transfer or unpacking and
// cleans up) and SIGKILL when it has not ended 10 s later. Returns how the helper ended; an error
// when it could not be started.
Result<platform::ExitStatus> run_fetch_helper(std::string_view source, const std::filesystem::path& artifact_dir,
                                    const std::filesystem::path& extracted_dir,
                                    const std::function<void(const FetchEvent&)>& on_event, std::stop_token stop);

}  // namespace orvanta
