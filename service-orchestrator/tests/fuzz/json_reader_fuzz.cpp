// Feeds arbitrary bytes to the JSON reader: through records in both modes, and as a captured value
// that must survive writing and reading back unchanged.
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

  for (JsonMode mode : {JsonMode::document, JsonMode::body}) {
    auto doc = from_json<testing::Doc>(input, mode);
    if (!doc.ok() && doc.error().message.empty()) __builtin_trap();
    (void)from_json<testing::Numbers>(input, mode);
  }

  BufferedValue captured;
  if (run_json(input, JsonMode::document, [&](Reader& r) { captured = r.capture(); }).ok()) {
    std::string written;
    JsonWriter(written).value(captured);
    BufferedValue again;
    if (!run_json(written, JsonMode::document, [&](Reader& r) { again = r.capture(); }).ok()) __builtin_trap();
    if (!(again == captured)) __builtin_trap();
  }
  return 0;
}
