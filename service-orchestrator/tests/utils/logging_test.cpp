#include "utils/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvanta::logging {
namespace {

// Text from outside (a service name, a path, an error) must not be able to start a log line of
// its own: every control character is written visibly, in the captured text and on the console.
TEST(Logging, ControlCharactersInTextAreEscaped) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"web\n2026-01-01T00:00:00Z  INFO orvanta::api: forged", "web\\n2026-01-01T00:00:00Z  INFO orvanta::api: forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"plain ünïcödé name", "plain ünïcödé name"},
  };
  spdlog::logger& log = logger("orvanta::test::logging");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Capture capture;
    ::testing::internal::CaptureStderr();
    log.warn("Service failed service={}", c.name);
    log.flush();
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.contains("orvanta::test::logging", spdlog::level::warn, "Service failed service=" + c.expected));
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_NE(console.find("Service failed service=" + c.expected + "\n"), std::string::npos) << console;
  }
}

}  // namespace
}  // namespace orvanta::logging
