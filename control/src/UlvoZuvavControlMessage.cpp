#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"

#include "JSONCoding.hpp"

namespace {

constexpr std::string_view kDirectionTexts[] = {"app-to-launcher", "launcher-to-app"};
constexpr std::string_view kKindTexts[] = {"toggle", "configure", "prepare-stop", "did-unregister-hotkey",
                                           "terminate"};
constexpr std::string_view kMessageKeys[] = {"version", "kind", "identifier"};

template <class Enum, std::size_t N>
std::optional<Enum> lookup(const std::string_view (&texts)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view UlvoZuvavControlDirections::rawValue(UlvoZuvavControlDirection direction) {
  return kDirectionTexts[static_cast<std::size_t>(direction)];
}

std::optional<UlvoZuvavControlDirection> UlvoZuvavControlDirections::fromRawValue(std::string_view text) {
  return lookup<UlvoZuvavControlDirection>(kDirectionTexts, text);
}

std::string_view UlvoZuvavControlMessage::rawValue(Kind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<UlvoZuvavControlMessage::Kind> UlvoZuvavControlMessage::kindFromRawValue(std::string_view text) {
  return lookup<Kind>(kKindTexts, text);
}

std::string_view UlvoZuvavControlMessage::rawValue(CodingKeys key) {
  return kMessageKeys[static_cast<std::size_t>(key)];
}

std::optional<UlvoZuvavControlMessage::CodingKeys> UlvoZuvavControlMessage::codingKeyFromRawValue(
    std::string_view text) {
  return lookup<CodingKeys>(kMessageKeys, text);
}

std::string UlvoZuvavControlMessage::encode() const {
  // Written by hand rather than through a JSON library: the bytes are fixed
  // (sorted keys, compact) and none of the values needs escaping.
  std::string out;
  out.reserve(96);
  out += R"({"identifier":")";
  out += identifier_.uuidString();
  out += R"(","kind":")";
  out += rawValue(kind_);
  out += R"(","version":)";
  out += std::to_string(version_);
  out += '}';
  return out;
}

std::expected<UlvoZuvavControlMessage, UlvoZuvavJSONError> UlvoZuvavControlMessage::decode(std::string_view data) {
  namespace json = ulvozuvav::json;
  auto object = json::parseObject(data);
  if (!object) return std::unexpected(object.error());
  auto version = json::int64Member(*object, "version");
  if (!version) return std::unexpected(version.error());
  auto kindText = json::stringMember(*object, "kind");
  if (!kindText) return std::unexpected(kindText.error());
  auto kind = kindFromRawValue(*kindText);
  if (!kind) return std::unexpected(UlvoZuvavJSONError{"the member \"kind\" is not a message kind"});
  auto identifierText = json::stringMember(*object, "identifier");
  if (!identifierText) return std::unexpected(identifierText.error());
  auto identifier = UlvoZuvavUUID::fromString(*identifierText);
  if (!identifier) return std::unexpected(UlvoZuvavJSONError{"the member \"identifier\" is not a UUID"});
  return UlvoZuvavControlMessage(*version, *kind, *identifier);
}

bool UlvoZuvavControlMessage::isPermitted(Kind kind, UlvoZuvavControlDirection direction) {
  switch (direction) {
    case UlvoZuvavControlDirection::launcherToApp:
      return kind == Kind::toggle || kind == Kind::didUnregisterHotKey;
    case UlvoZuvavControlDirection::appToLauncher:
      return kind == Kind::configure || kind == Kind::prepareStop || kind == Kind::terminate;
  }
  return false;
}

bool UlvoZuvavControlMessage::isAcceptable(UlvoZuvavControlDirection direction) const {
  return version_ == UlvoZuvavControlConstants::protocolVersion && isPermitted(kind_, direction);
}
