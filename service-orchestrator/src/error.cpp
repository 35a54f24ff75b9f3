/*
 * Builds the orchestrator's errors and the texts shown for them. The factory functions here fill
 * only the fields their kind needs, and to_string later joins message, subject and supported types
 * into the display text according to the kind. error_with_context works the other way round: it
 * picks the kind from words in a caller's sentence and hands the finished message to the matching
 * factory. Text that may hold bytes outside UTF-8 goes through ICU, both for showing paths and for
 * lower-casing.
 */
#include "error.h"

#include <cstring>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvanta {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

// On POSIX both the system and the generic category hold errno values, so they share one wording:
// ENOENT gives "No such file or directory (os error 2)". Other categories number their errors
// differently and keep their own message without a number.
OrchestratorError OrchestratorError::io(std::error_code ec) {
  OrchestratorError e(Kind::Io, ec.category() == std::system_category() || ec.category() == std::generic_category()
                                    ? os_error_text(ec.value())
                                    : ec.message());
  e.io_code_ = ec;
  return e;
}

OrchestratorError OrchestratorError::file_system(const std::filesystem::path& path, std::string m) {
  // Path bytes that are not valid UTF-8 are shown as U+FFFD.
  std::string shown;
  // toUTF8String appends to its argument, so shown has to start out empty.
  icu::UnicodeString::fromUTF8(path.native()).toUTF8String(shown);
  return {Kind::FileSystem, std::move(m), std::move(shown)};
}

OrchestratorError OrchestratorError::unsupported_service_type(std::string type, std::vector<std::string> supported) {
  // The message stays empty because to_string builds this text from subject_ and supported_ alone.
  OrchestratorError e(Kind::UnsupportedServiceType, {}, std::move(type));
  e.supported_ = std::move(supported);
  return e;
}

std::string OrchestratorError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + message_;
    case Kind::Config: return "Configuration error: " + message_;
    case Kind::Manifest: return "Manifest error: " + message_;
    case Kind::Service: return "Service '" + subject_ + "' error: " + message_;
    case Kind::Process: return "Process error: " + message_;
    case Kind::HealthCheck: return "Health check failed for '" + subject_ + "': " + message_;
    case Kind::Binary: return "Binary management error: " + message_;
    case Kind::State: return "State error: " + message_;
    case Kind::Platform: return "Platform error: " + message_;
    case Kind::Network: return "Network error: " + message_;
    case Kind::FileSystem: return "File system error at '" + subject_ + "': " + message_;
    case Kind::Api: return "API error: " + message_;
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::ResourceLimit: return "Resource limit exceeded: " + message_;
    case Kind::NotFound: return "Service '" + subject_ + "' not found";
    case Kind::InvalidStateTransition: return "Invalid state transition: " + message_;
    case Kind::Timeout: return "Operation timed out: " + message_;
    case Kind::PermissionDenied: return "Permission denied: " + message_;
    case Kind::Template: return "Template error: " + message_;
    case Kind::UnsupportedServiceType: {
      std::string text = "Unsupported service type '" + subject_ + "'. Supported types: ";
      for (std::size_t i = 0; i < supported_.size(); ++i) {
        if (i) text += ", ";
        text += supported_[i];
      }
      return text;
    }
    case Kind::ServiceControl: return "Service control error: " + message_;
  }
  // Reached only if kind_ holds a value that is none of the enumerators, since each case above
  // returns.
  return message_;
}

OrchestratorError error_with_context(std::string_view context, std::string_view failure_text) {
  std::string message(context);
  message += ": ";
  message += failure_text;

  // The root locale: under a Turkish locale "I" would lower to a dotless "ı" and miss the words.
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(context.data(), static_cast<int32_t>(context.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };

  // The first match wins, so the order of these tests decides between kinds: "Failed to save
  // process state" becomes Process, not State. Only the context is searched, never the failure
  // text, and words match inside longer ones, so "statement" counts as "state".
  if (has("config")) return OrchestratorError::config(std::move(message));  // also "configuration"
  if (has("manifest")) return OrchestratorError::manifest(std::move(message));
  if (has("process")) return OrchestratorError::process(std::move(message));
  if (has("network")) return OrchestratorError::network(std::move(message));
  if (has("state") || has("database")) return OrchestratorError::state(std::move(message));
  if (has("binary")) return OrchestratorError::binary(std::move(message));
  if (has("template") || has("render")) return OrchestratorError::template_error(std::move(message));
  return OrchestratorError::config(std::move(message));
}

}  // namespace orvanta
