// OrchestratorError: the one error type of the orchestrator, and Result<T>, the value-or-error
// that every fallible operation returns. Display texts are part of the API contract: the HTTP
// layer puts them into error bodies and picks status codes from their words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvanta {

class OrchestratorError {
 public:
  // Kind index order is fixed (0..20).
  enum class Kind : std::uint8_t {
    Io, Config, Manifest, Service, Process, HealthCheck, Binary, State, Platform, Network,
    FileSystem, Api, Serialization, ResourceLimit, NotFound, InvalidStateTransition, Timeout,
    PermissionDenied, Template, UnsupportedServiceType, ServiceControl,
  };

  // Io carries the operating-system error; its text is "<strerror> (os error N)".
  static OrchestratorError io(std::error_code ec);
  static OrchestratorError io(int errno_value) { return io(std::error_code(errno_value, std::system_category())); }
  static OrchestratorError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static OrchestratorError manifest(std::string m) { return {Kind::Manifest, std::move(m)}; }
  static OrchestratorError service(std::string name, std::string m) { return {Kind::Service, std::move(m), std::move(name)}; }
  static OrchestratorError process(std::string m) { return {Kind::Process, std::move(m)}; }
  static OrchestratorError health_check(std::string name, std::string m) { return {Kind::HealthCheck, std::move(m), std::move(name)}; }
  static OrchestratorError binary(std::string m) { return {Kind::Binary, std::move(m)}; }
  static OrchestratorError state(std::string m) { return {Kind::State, std::move(m)}; }
  static OrchestratorError platform(std::string m) { return {Kind::Platform, std::move(m)}; }
  static OrchestratorError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static OrchestratorError file_system(const std::filesystem::path& path, std::string m);
  static OrchestratorError api(std::string m) { return {Kind::Api, std::move(m)}; }
  static OrchestratorError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static OrchestratorError resource_limit(std::string m) { return {Kind::ResourceLimit, std::move(m)}; }
  static OrchestratorError not_found(std::string name) { return {Kind::NotFound, {}, std::move(name)}; }
  static OrchestratorError invalid_state_transition(std::string m) { return {Kind::InvalidStateTransition, std::move(m)}; }
  static OrchestratorError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static OrchestratorError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static OrchestratorError template_error(std::string m) { return {Kind::Template, std::move(m)}; }
  static OrchestratorError unsupported_service_type(std::string type, std::vector<std::string> supported);
  static OrchestratorError service_control(std::string m) { return {Kind::ServiceControl, std::move(m)}; }
  // An HTTP-client failure passed upward without a message of our own.
  static OrchestratorError from_http_error(std::string client_error_text) { return network(std::move(client_error_text)); }

  Kind kind() const { return kind_; }
  // The message text (for Io the OS error text; for NotFound empty).
  const std::string& message() const { return message_; }
  // The service name (Service, HealthCheck, NotFound), the path text (FileSystem) or the type
  // (UnsupportedServiceType); empty otherwise.
  const std::string& subject() const { return subject_; }
  const std::vector<std::string>& supported() const { return supported_; }
  std::error_code io_code() const { return io_code_; }

  // The display text, exactly as the API shows it.
  std::string to_string() const;

  friend bool operator==(const OrchestratorError&, const OrchestratorError&) = default;

 private:
  OrchestratorError(Kind kind, std::string message, std::string subject = {})
      : kind_(kind), message_(std::move(message)), subject_(std::move(subject)) {}

  Kind kind_;
  std::string message_;
  std::string subject_;
  std::vector<std::string> supported_;
  std::error_code io_code_;
};

// The text of an operating-system error in the one form used everywhere:
// strerror text, then " (os error N)".
std::string os_error_text(int errno_value);

// Result<T>: a value or an OrchestratorError. Result<void> carries no value.
template <typename T, typename E = OrchestratorError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// Builds the error for a failed operation from a context sentence: the message is
// context + ": " + failure text; the kind is chosen from keywords of the lower-cased context.
OrchestratorError error_with_context(std::string_view context, std::string_view failure_text);

// with_error_context(result, context): success passes through, a failure (anything whose
// error has to_string() or is a string) becomes error_with_context.
template <typename T, typename E>
Result<T> with_error_context(Result<T, E> result, std::string context) {
  if (result.ok()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return error_with_context(context, std::string_view(result.error()));
  } else {
    return error_with_context(context, result.error().to_string());
  }
}

}  // namespace orvanta
