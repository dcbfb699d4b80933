/*
 * Converts shortcut chords and configuration keys to and from their texts, and writes and reads
 * the configuration document. Each lookup uses the enum value as the position in a fixed table and
 * back, so table order and enum order must agree. encode writes the JSON by hand. decode goes
 * through the shared strict readers, so members may come in any order, extra members are ignored,
 * and a "version" of 1.0 reads as 1.
 */
#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"

#include "JSONCoding.hpp"

namespace {
constexpr std::string_view kChordTexts[] = {"shift-command-space", "option-command-space"};
constexpr std::string_view kConfigurationKeys[] = {"version", "chord"};
}  // namespace

std::string_view UlvoZuvavShortcutChords::rawValue(UlvoZuvavShortcutChord chord) {
  return kChordTexts[static_cast<std::size_t>(chord)];
}

std::optional<UlvoZuvavShortcutChord> UlvoZuvavShortcutChords::fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kChordTexts); ++i) {
    if (kChordTexts[i] == text) return static_cast<UlvoZuvavShortcutChord>(i);
  }
  return std::nullopt;
}

std::string_view UlvoZuvavControlConfiguration::rawValue(CodingKeys key) {
  return kConfigurationKeys[static_cast<std::size_t>(key)];
}

std::optional<UlvoZuvavControlConfiguration::CodingKeys> UlvoZuvavControlConfiguration::codingKeyFromRawValue(
    std::string_view text) {
  for (std::size_t i = 0; i < std::size(kConfigurationKeys); ++i) {
    if (kConfigurationKeys[i] == text) return static_cast<CodingKeys>(i);
  }
  return std::nullopt;
}

// The chord text is copied in without escaping; it is always one of the fixed table entries.
// Example output: {"chord":"shift-command-space","version":1}.
std::string UlvoZuvavControlConfiguration::encode() const {
  std::string out = R"({"chord":")";
  out += UlvoZuvavShortcutChords::rawValue(chord_);
  out += R"(","version":)";
  out += std::to_string(version_);
  out += '}';
  return out;
}

std::expected<UlvoZuvavControlConfiguration, UlvoZuvavJSONError> UlvoZuvavControlConfiguration::decode(
    std::string_view data) {
  namespace json = ulvozuvav::json;
  auto object = json::parseObject(data);
  if (!object) return std::unexpected(object.error());
  // "version" is checked before "chord", so a document missing both reports only the missing
  // "version".
  auto version = json::int64Member(*object, "version");
  if (!version) return std::unexpected(version.error());
  auto chordText = json::stringMember(*object, "chord");
  if (!chordText) return std::unexpected(chordText.error());
  auto chord = UlvoZuvavShortcutChords::fromRawValue(*chordText);
  // A string that names no chord, such as "command-space", is refused here rather than replaced by
  // a default.
  if (!chord) return std::unexpected(UlvoZuvavJSONError{"the member \"chord\" is not a shortcut chord"});
  return UlvoZuvavControlConfiguration(*version, *chord);
}
