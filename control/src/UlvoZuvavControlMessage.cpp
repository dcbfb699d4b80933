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

// The exact bytes encode() writes, read without a JSON parser: every queue
// file this system writes has this form, and parsing it generally costs more
// than the file system calls that fetch it. Accepts only what is plainly the
// same document the general reader would accept with the same result (three
// members in encode's order, no whitespace, no escapes, a kind text and a
// UUID that are valid, a non-negative version without leading zeros of at
// most 18 digits, nothing after the closing brace); anything else, valid or
// not, is left to the general reader, which gives the errors.
struct WireFields {
  std::int64_t version;
  UlvoZuvavControlMessage::Kind kind;
  UlvoZuvavUUID identifier;
};

std::optional<WireFields> decodeWireForm(std::string_view data) {
  constexpr std::string_view identifierOpening = R"({"identifier":")";
  constexpr std::string_view kindOpening = R"(","kind":")";
  constexpr std::string_view versionOpening = R"(","version":)";
  constexpr std::size_t uuidLength = 36;
  constexpr std::size_t maximumDigits = 18;  // below 10^18, far inside int64

  if (!data.starts_with(identifierOpening)) return std::nullopt;
  data.remove_prefix(identifierOpening.size());
  if (data.size() < uuidLength) return std::nullopt;
  const auto identifier = UlvoZuvavUUID::fromString(data.substr(0, uuidLength));
  if (!identifier) return std::nullopt;
  data.remove_prefix(uuidLength);

  if (!data.starts_with(kindOpening)) return std::nullopt;
  data.remove_prefix(kindOpening.size());
  const auto kindEnd = data.find('"');
  if (kindEnd == std::string_view::npos) return std::nullopt;
  const auto kind = lookup<UlvoZuvavControlMessage::Kind>(kKindTexts, data.substr(0, kindEnd));
  if (!kind) return std::nullopt;
  data.remove_prefix(kindEnd);

  if (!data.starts_with(versionOpening)) return std::nullopt;
  data.remove_prefix(versionOpening.size());
  if (data.size() < 2 || data.back() != '}') return std::nullopt;
  const std::string_view digits = data.substr(0, data.size() - 1);
  if (digits.size() > maximumDigits || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::int64_t version = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    version = version * 10 + (digit - '0');
  }
  return WireFields{version, *kind, *identifier};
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
  if (const auto wire = decodeWireForm(data)) return UlvoZuvavControlMessage(wire->version, wire->kind, wire->identifier);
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
