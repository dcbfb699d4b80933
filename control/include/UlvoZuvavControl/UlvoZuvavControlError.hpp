#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <variant>

// The control library's own closed error vocabulary. Each case has one fixed
// description; the launcher logs it verbatim, so the texts are part of the
// protocol's observable behaviour.
class UlvoZuvavControlError {
 public:
  enum class Case {
    appGroupUnavailable,
    invalidDirection,
    messageTooLarge,
    queueFull,
    invalidConfiguration,
  };

  static UlvoZuvavControlError appGroupUnavailable(std::string identifier) {
    return UlvoZuvavControlError(Case::appGroupUnavailable, std::move(identifier));
  }
  static UlvoZuvavControlError invalidDirection() { return UlvoZuvavControlError(Case::invalidDirection); }
  static UlvoZuvavControlError messageTooLarge() { return UlvoZuvavControlError(Case::messageTooLarge); }
  static UlvoZuvavControlError queueFull() { return UlvoZuvavControlError(Case::queueFull); }
  static UlvoZuvavControlError invalidConfiguration() {
    return UlvoZuvavControlError(Case::invalidConfiguration);
  }

  Case errorCase() const { return case_; }
  // The identifier of appGroupUnavailable; empty for the other cases.
  const std::string& payload() const { return payload_; }

  // Never empty: every case has its text.
  std::string errorDescription() const;

  // Same case, and for appGroupUnavailable the same payload.
  friend bool operator==(const UlvoZuvavControlError& a, const UlvoZuvavControlError& b) {
    return a.case_ == b.case_ && (a.case_ != Case::appGroupUnavailable || a.payload_ == b.payload_);
  }

 private:
  explicit UlvoZuvavControlError(Case c, std::string payload = {}) : case_(c), payload_(std::move(payload)) {}
  Case case_;
  std::string payload_;
};

// A failure of the platform (file system, clock): the operating system's error
// code, passed on unchanged, with the step and the path it concerns.
struct UlvoZuvavPlatformError {
  std::error_code code;
  std::string operation;  // e.g. "list the directory"
  std::string path;       // may be empty

  std::string description() const;
  friend bool operator==(const UlvoZuvavPlatformError&, const UlvoZuvavPlatformError&) = default;
};

// A failure of JSON coding, with the coder's own explanation.
struct UlvoZuvavJSONError {
  std::string reason;

  std::string description() const;
  friend bool operator==(const UlvoZuvavJSONError&, const UlvoZuvavJSONError&) = default;
};

// What a store operation can fail with: a broken protocol rule or missing
// container, or the platform's / the JSON coder's error, unchanged.
class UlvoZuvavError {
 public:
  using Value = std::variant<UlvoZuvavControlError, UlvoZuvavPlatformError, UlvoZuvavJSONError>;

  UlvoZuvavError(UlvoZuvavControlError e) : value_(std::move(e)) {}    // NOLINT(implicit)
  UlvoZuvavError(UlvoZuvavPlatformError e) : value_(std::move(e)) {}   // NOLINT(implicit)
  UlvoZuvavError(UlvoZuvavJSONError e) : value_(std::move(e)) {}       // NOLINT(implicit)

  const Value& value() const { return value_; }
  // The control error, when this is one.
  const UlvoZuvavControlError* controlError() const { return std::get_if<UlvoZuvavControlError>(&value_); }
  const UlvoZuvavPlatformError* platformError() const { return std::get_if<UlvoZuvavPlatformError>(&value_); }
  const UlvoZuvavJSONError* jsonError() const { return std::get_if<UlvoZuvavJSONError>(&value_); }

  // The text the launcher logs: a control error's errorDescription, otherwise
  // the platform's or the coder's description.
  std::string localizedDescription() const;

  friend bool operator==(const UlvoZuvavError&, const UlvoZuvavError&) = default;

 private:
  Value value_;
};

template <class T>
using UlvoZuvavResult = std::expected<T, UlvoZuvavError>;
