/*
 * Pins the exact wording of OrchestratorError and the rule that turns a free-text context into an
 * error kind. One table checks to_string() on errors built by the factory functions, and another
 * feeds contexts to error_with_context and reads back the kind and message. The same
 * classification is then repeated under a Turkish default locale. The last test follows a Result
 * through with_error_context, where a success keeps its value and a string error becomes an
 * OrchestratorError.
 */
#include "error.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace orvanta {
namespace {

using Kind = OrchestratorError::Kind;

// Texts are compared in full, so a changed prefix or quote fails here. Two rows cover edge cases:
// the byte 0xFF, which is not valid UTF-8, is shown as U+FFFD (EF BF BD), and an empty list of
// supported types leaves the text ending in "Supported types: ".
TEST(OrchestratorErrorTest, DisplayTexts) {
  struct Case {
    OrchestratorError error;
    std::string text;
  };
  const Case cases[] = {
      {OrchestratorError::config("bad"), "Configuration error: bad"},
      {OrchestratorError::manifest("m"), "Manifest error: m"},
      {OrchestratorError::service("web", "boom"), "Service 'web' error: boom"},
      {OrchestratorError::process("p"), "Process error: p"},
      {OrchestratorError::health_check("web", "down"), "Health check failed for 'web': down"},
      {OrchestratorError::binary("b"), "Binary management error: b"},
      {OrchestratorError::state("s"), "State error: s"},
      {OrchestratorError::platform("x"), "Platform error: x"},
      {OrchestratorError::network("n"), "Network error: n"},
      {OrchestratorError::file_system("/data/x", "gone"), "File system error at '/data/x': gone"},
      {OrchestratorError::file_system(std::string("/a\xff"), "m"), "File system error at '/a\xEF\xBF\xBD': m"},
      {OrchestratorError::api("a"), "API error: a"},
      {OrchestratorError::serialization("z"), "Serialization error: z"},
      {OrchestratorError::resource_limit("r"), "Resource limit exceeded: r"},
      {OrchestratorError::not_found("web"), "Service 'web' not found"},
      {OrchestratorError::invalid_state_transition("t"), "Invalid state transition: t"},
      {OrchestratorError::timeout("t"), "Operation timed out: t"},
      {OrchestratorError::permission_denied("p"), "Permission denied: p"},
      {OrchestratorError::template_error("t"), "Template error: t"},
      {OrchestratorError::unsupported_service_type("docker", {"binary", "static"}),
       "Unsupported service type 'docker'. Supported types: binary, static"},
      {OrchestratorError::unsupported_service_type("docker", {}), "Unsupported service type 'docker'. Supported types: "},
      {OrchestratorError::service_control("c"), "Service control error: c"},
      {OrchestratorError::io(ENOENT), "I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Keywords are tried in a fixed order, not in the order they appear: "the binary state" gives
// State although "binary" comes first in the text. Case is ignored, and a context that matches
// nothing, even an empty one, gives Config.
TEST(OrchestratorErrorTest, ContextPicksKindFromFirstMatchingKeyword) {
  struct Case {
    std::string context;
    Kind kind;
  };
  const Case cases[] = {
      {"Failed to reconfigure", Kind::Config},
      {"Invalid restart delay configuration '1x'", Kind::Config},
      {"Bad MANIFEST here", Kind::Manifest},
      {"manifest and process", Kind::Manifest},
      {"Failed to create HTTP network client", Kind::Network},
      {"the binary state", Kind::State},
      {"open database", Kind::State},
      {"binary missing", Kind::Binary},
      {"render failed", Kind::Template},
      {"nothing to see", Kind::Config},
      {"", Kind::Config},
      {"ÉTAT STATE", Kind::State},
  };
  for (const auto& c : cases) {
    auto e = error_with_context(c.context, "cause");
    EXPECT_EQ(e.kind(), c.kind) << c.context;
    // Classification leaves the context untouched in the message: case is kept, and an empty
    // context still gives ": cause".
    EXPECT_EQ(e.message(), c.context + ": cause");
  }
}

// LANG=tr_TR.UTF-8 makes Turkish ICU's default locale, where "I" lowers to a dotless "ı".
TEST(OrchestratorErrorTest, ContextKindDoesNotDependOnTheLocale) {
  // ICU's default locale is shared by the whole process, so it must be put back at the end or
  // later tests would run under Turkish rules.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // With Turkish lowering, MANIFEST would turn into "manıfest", miss its keyword and fall back to
  // Config. EXPECT lets the test go on after a mismatch, so the restore below is still reached.
  EXPECT_EQ(error_with_context("INVALID MANIFEST", "cause").kind(), Kind::Manifest);
  EXPECT_EQ(error_with_context("BINARY missing", "cause").kind(), Kind::Binary);
  EXPECT_EQ(error_with_context("Failed to PROCESS", "cause").kind(), Kind::Process);
  icu::Locale::setDefault(saved, status);
}

TEST(OrchestratorErrorTest, WithErrorContextPassesSuccessThrough) {
  Result<int, std::string> ok = 7;
  auto r = with_error_context(std::move(ok), "config");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  Result<int, std::string> failed = std::string("value was empty");
  // "configuration" in the context selects Config, and the old string error is kept after the
  // colon as the cause.
  auto e = with_error_context(std::move(failed), "Invalid restart delay configuration ''");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "Configuration error: Invalid restart delay configuration '': value was empty");
}

}  // namespace
}  // namespace orvanta
