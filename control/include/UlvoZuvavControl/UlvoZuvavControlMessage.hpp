#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavUUID.hpp"

// Values both processes must agree on.
namespace UlvoZuvavControlConstants {
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::string_view appGroupSuffix = "";
inline constexpr std::string_view appGroupIdentifier = "Q4K7N2P9XW.com.tarnwheel.ulvo.zuvav";
inline constexpr std::string_view signalName = "com.tarnwheel.ulvo.zuvav.control.changed";
inline constexpr std::int64_t maximumMessageBytes = 2048;
inline constexpr std::int64_t maximumQueuedMessages = 256;
}  // namespace UlvoZuvavControlConstants

// The two directions; the text value is also the queue directory's name.
enum class UlvoZuvavControlDirection { appToLauncher, launcherToApp };

namespace UlvoZuvavControlDirections {
inline constexpr std::array<UlvoZuvavControlDirection, 2> allCases = {
    UlvoZuvavControlDirection::appToLauncher, UlvoZuvavControlDirection::launcherToApp};
std::string_view rawValue(UlvoZuvavControlDirection direction);
// Exact, case-sensitive match; anything else yields no value.
std::optional<UlvoZuvavControlDirection> fromRawValue(std::string_view text);
}  // namespace UlvoZuvavControlDirections

// One control message: an immutable record of version, kind and identifier.
class UlvoZuvavControlMessage {
 public:
  enum class Kind { toggle, configure, prepareStop, didUnregisterHotKey, terminate };
  static constexpr std::array<Kind, 5> allKinds = {Kind::toggle, Kind::configure, Kind::prepareStop,
                                                   Kind::didUnregisterHotKey, Kind::terminate};
  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kindFromRawValue(std::string_view text);

  // The JSON member names.
  enum class CodingKeys { version, kind, identifier };
  static std::string_view rawValue(CodingKeys key);
  static std::optional<CodingKeys> codingKeyFromRawValue(std::string_view text);

  // Every message this system creates carries protocolVersion.
  UlvoZuvavControlMessage(Kind kind, UlvoZuvavUUID identifier)
      : version_(UlvoZuvavControlConstants::protocolVersion), kind_(kind), identifier_(identifier) {}

  std::int64_t version() const { return version_; }
  Kind kind() const { return kind_; }
  const UlvoZuvavUUID& identifier() const { return identifier_; }

  // The wire form: compact, keys sorted, identifier upper case, e.g.
  // {"identifier":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","kind":"toggle","version":1}
  // Encoding cannot fail.
  std::string encode() const;

  // Lenient on member order, whitespace and extra members; strict on the
  // types, the five kind texts and the signed 64-bit range of "version".
  // Checks nothing else (a version 2 message decodes). Never throws.
  static std::expected<UlvoZuvavControlMessage, UlvoZuvavJSONError> decode(std::string_view data);

  // The direction rule: version 1 and a kind permitted in the direction.
  bool isAcceptable(UlvoZuvavControlDirection direction) const;
  static bool isPermitted(Kind kind, UlvoZuvavControlDirection direction);

  friend bool operator==(const UlvoZuvavControlMessage&, const UlvoZuvavControlMessage&) = default;

 private:
  UlvoZuvavControlMessage(std::int64_t version, Kind kind, UlvoZuvavUUID identifier)
      : version_(version), kind_(kind), identifier_(identifier) {}
  std::int64_t version_;
  Kind kind_;
  UlvoZuvavUUID identifier_;
};
