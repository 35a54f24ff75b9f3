// Feeds arbitrary bytes to the YAML reader: through records and as a captured value, which must
// then be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/json_writer.h"
#include "document/reader.h"
#include "document/test_records.h"

using namespace orvanta::doc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto doc = from_yaml<testing::Doc>(input);
  if (!doc.ok() && doc.error().message.empty()) __builtin_trap();
  (void)from_yaml<testing::Numbers>(input);

  BufferedValue captured;
  if (run_yaml(input, [&](Reader& r) { captured = r.capture(); }).ok()) {
    std::string written;
    JsonWriter(written).value(captured);
    if (!run_json(written, JsonMode::document, [](Reader& r) { r.skip(); }).ok()) __builtin_trap();
  }
  return 0;
}
