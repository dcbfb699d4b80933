// The message decoder on arbitrary bytes. It must never crash; it must agree
// with a reading of the same bytes made straight from the JSON library by the
// wire rules (so a shortcut for the common form can never accept, refuse or
// read anything differently); and whatever it accepts must survive the trip
// through the wire form unchanged, so the two processes can never disagree
// about a message one of them wrote.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"

namespace {

struct Fields {
  std::int64_t version;
  UlvoZuvavControlMessage::Kind kind;
  UlvoZuvavUUID identifier;
  // Set when "version" was written as an integral floating-point number.
  std::optional<double> floatVersion;
};

void require(bool condition, const char* what, std::string_view input) {
  if (condition) return;
  std::fprintf(stderr, "message-decoder: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// The wire rules read directly: one JSON object; "version" an integer
// within the signed 64-bit range (also written as 1.0 or 1e0); "kind" one of the five texts exactly;
// "identifier" a UUID text; members in any order, others ignored.
std::optional<Fields> readByTheRules(std::string_view input) {
  const auto document = nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto version = document.find("version");
  const auto kind = document.find("kind");
  const auto identifier = document.find("identifier");
  if (version == document.end() || kind == document.end() || identifier == document.end()) return std::nullopt;
  if (!version->is_number() || !kind->is_string() || !identifier->is_string()) return std::nullopt;
  std::int64_t versionValue = 0;
  std::optional<double> floatVersion;
  if (version->is_number_float()) {
    // Written as a floating-point number: a fraction, or a magnitude far
    // beyond 64 bits, must be refused. The double alone cannot tell whether
    // the text was exactly integral, so integral values are judged below.
    const double value = version->get<double>();
    if (!std::isfinite(value) || value != std::trunc(value) || std::fabs(value) >= 1e19) return std::nullopt;
    floatVersion = value;
  } else if (version->is_number_unsigned()) {
    const auto value = version->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    versionValue = static_cast<std::int64_t>(value);
  } else {
    versionValue = version->get<std::int64_t>();
  }
  const auto kindValue = UlvoZuvavControlMessage::kindFromRawValue(kind->get<std::string>());
  const auto identifierValue = UlvoZuvavUUID::fromString(identifier->get<std::string>());
  if (!kindValue || !identifierValue) return std::nullopt;
  return Fields{versionValue, *kindValue, *identifierValue, floatVersion};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = UlvoZuvavControlMessage::decode(input);
  const auto expected = readByTheRules(input);
  // An integral floating-point "version": the decoder reads it when its text
  // is exactly an integer that fits, and the value must be the double's
  // wherever a double holds integers exactly.
  const bool mayRefuse = expected && expected->floatVersion;
  if (!decoded && mayRefuse) return 0;
  require(decoded.has_value() == expected.has_value(),
          decoded ? "accepted what the wire rules refuse" : "refused what the wire rules accept", input);
  if (!decoded) {
    require(!decoded.error().reason.empty(), "a refusal without a reason", input);
    return 0;
  }
  const bool isVersionLoose = expected->floatVersion && std::fabs(*expected->floatVersion) >= 9007199254740992.0;
  const std::int64_t expectedVersion =
      expected->floatVersion ? (isVersionLoose ? decoded->version() : static_cast<std::int64_t>(*expected->floatVersion))
                             : expected->version;
  require(decoded->version() == expectedVersion && decoded->kind() == expected->kind &&
              decoded->identifier() == expected->identifier,
          "decoded other fields than the wire rules read", input);

  const std::string encoded = decoded->encode();
  auto again = UlvoZuvavControlMessage::decode(encoded);
  require(again.has_value(), "the re-encoded message does not decode", input);
  require(*again == *decoded, "the re-encoded message decodes to another message", input);
  require(again->encode() == encoded, "encoding is not a fixed point", input);

  // The wire form is compact and fixed: the identifier in upper case, the
  // members sorted, nothing around the object.
  const std::string identifier = decoded->identifier().uuidString();
  const std::string wireForm = R"({"identifier":")" + identifier + R"(","kind":")" +
                               std::string(UlvoZuvavControlMessage::rawValue(decoded->kind())) +
                               R"(","version":)" + std::to_string(decoded->version()) + "}";
  require(encoded == wireForm, "the wire form is not the compact sorted form", input);
  require(UlvoZuvavUUID::fromString(identifier) == decoded->identifier(), "the identifier text does not round-trip",
          input);

  // The direction rule agrees with its two parts, and no message is
  // acceptable in both directions.
  for (const auto direction : UlvoZuvavControlDirections::allCases) {
    require(decoded->isAcceptable(direction) == (decoded->version() == UlvoZuvavControlConstants::protocolVersion &&
                                                 UlvoZuvavControlMessage::isPermitted(decoded->kind(), direction)),
            "the direction rule disagrees with version and kind", input);
  }
  require(!(decoded->isAcceptable(UlvoZuvavControlDirection::appToLauncher) &&
            decoded->isAcceptable(UlvoZuvavControlDirection::launcherToApp)),
          "a message is acceptable in both directions", input);
  // A version-1 message always fits a queue file.
  if (decoded->version() == UlvoZuvavControlConstants::protocolVersion) {
    require(encoded.size() <= static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes),
            "a version-1 message exceeds the size boundary", input);
  }
  return 0;
}
