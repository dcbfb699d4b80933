/*
 * Defines the shortcut configuration document, which holds a protocol version and one of two
 * global shortcut chords, together with the texts its JSON uses for chords and member names. The
 * public constructor always stamps protocolVersion. The private one lets decode keep whatever
 * version the document carried, so readConfiguration can drop it and writeConfiguration can refuse
 * it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"

// The two global shortcuts the main application may choose.
enum class UlvoZuvavShortcutChord { shiftCommandSpace, optionCommandSpace };

namespace UlvoZuvavShortcutChords {
inline constexpr std::array<UlvoZuvavShortcutChord, 2> allCases = {UlvoZuvavShortcutChord::shiftCommandSpace,
                                                                   UlvoZuvavShortcutChord::optionCommandSpace};
std::string_view rawValue(UlvoZuvavShortcutChord chord);
// An unknown text yields no value instead of a default chord.
std::optional<UlvoZuvavShortcutChord> fromRawValue(std::string_view text);
}  // namespace UlvoZuvavShortcutChords

// The shortcut configuration document ("configuration.json").
class UlvoZuvavControlConfiguration {
 public:
  // The JSON member names; the encoded form writes them sorted, chord before version.
  enum class CodingKeys { version, chord };
  static std::string_view rawValue(CodingKeys key);
  static std::optional<CodingKeys> codingKeyFromRawValue(std::string_view text);

  explicit UlvoZuvavControlConfiguration(UlvoZuvavShortcutChord chord)
      : version_(UlvoZuvavControlConstants::protocolVersion), chord_(chord) {}

  std::int64_t version() const { return version_; }
  UlvoZuvavShortcutChord chord() const { return chord_; }

  // {"chord":"shift-command-space","version":1}; cannot fail.
  std::string encode() const;
  // Same leniency and strictness as a message; does not test the version.
  static std::expected<UlvoZuvavControlConfiguration, UlvoZuvavJSONError> decode(std::string_view data);

  friend bool operator==(const UlvoZuvavControlConfiguration&, const UlvoZuvavControlConfiguration&) = default;

 private:
  // Reached only through decode, so a value with a foreign version can exist.
  UlvoZuvavControlConfiguration(std::int64_t version, UlvoZuvavShortcutChord chord)
      : version_(version), chord_(chord) {}
  std::int64_t version_;
  UlvoZuvavShortcutChord chord_;
};
