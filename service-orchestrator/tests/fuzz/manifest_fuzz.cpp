// Feeds arbitrary bytes to the manifest's whole reading path: text read as JSON or YAML and
// validated, then (also for a structure posted without validation) processed for a host, which
// selects variants and renders every template. Run with a small memory limit: no input may make
// reading or rendering hold more than its budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/host_context.h"
#include "manifest/manifest.h"
#include "manifest/processing.h"

using namespace orvanta::manifest;

namespace {

void process(const Manifest& manifest) {
  static const ManifestContext context = testing::linux_host();
  auto processed = process_manifest(manifest, context);
  if (!processed.ok() && processed.error().message().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = Manifest::parse(input);
  if (parsed.ok()) process(parsed.value());
  else if (parsed.error().message().empty()) __builtin_trap();

  if (auto posted = Manifest::from_json(input); posted.ok()) process(posted.value());
  return 0;
}
