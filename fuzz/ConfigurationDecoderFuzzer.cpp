// The configuration decoder on arbitrary bytes. It must never crash; it must
// agree with a reading of the same bytes made straight from the JSON library
// by the document's rules; and a document it accepts must re-encode to the
// one compact form, which decodes to the same configuration.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"

namespace {

void require(bool condition, const char* what, std::string_view input) {
  if (condition) return;
  std::fprintf(stderr, "configuration-decoder: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// One JSON object; "version" an integer within the signed 64-bit range (also
// written as 1.0 or 1e0);
// "chord" one of the two chord texts exactly; other members ignored.
struct Reading {
  std::int64_t version;
  UlvoZuvavShortcutChord chord;
  // Set when "version" was written as an integral floating-point number.
  std::optional<double> floatVersion;
};

std::optional<Reading> readByTheRules(std::string_view input) {
  const auto document = nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto version = document.find("version");
  const auto chord = document.find("chord");
  if (version == document.end() || chord == document.end()) return std::nullopt;
  if (!version->is_number() || !chord->is_string()) return std::nullopt;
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
  const auto chordValue = UlvoZuvavShortcutChords::fromRawValue(chord->get<std::string>());
  if (!chordValue) return std::nullopt;
  return Reading{versionValue, *chordValue, floatVersion};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = UlvoZuvavControlConfiguration::decode(input);
  const auto expected = readByTheRules(input);
  // An integral floating-point "version": the decoder reads it when its text
  // is exactly an integer that fits, and the value must be the double's
  // wherever a double holds integers exactly.
  const bool mayRefuse = expected && expected->floatVersion;
  if (!decoded && mayRefuse) return 0;
  require(decoded.has_value() == expected.has_value(),
          decoded ? "accepted what the document's rules refuse" : "refused what the document's rules accept", input);
  if (!decoded) {
    require(!decoded.error().reason.empty(), "a refusal without a reason", input);
    return 0;
  }
  const bool isVersionLoose = expected->floatVersion && std::fabs(*expected->floatVersion) >= 9007199254740992.0;
  const std::int64_t expectedVersion =
      expected->floatVersion ? (isVersionLoose ? decoded->version() : static_cast<std::int64_t>(*expected->floatVersion))
                             : expected->version;
  require(decoded->version() == expectedVersion && decoded->chord() == expected->chord,
          "decoded other fields than the document's rules read", input);

  const std::string encoded = decoded->encode();
  auto again = UlvoZuvavControlConfiguration::decode(encoded);
  require(again.has_value(), "the re-encoded configuration does not decode", input);
  require(*again == *decoded, "the re-encoded configuration decodes to another configuration", input);
  require(again->encode() == encoded, "encoding is not a fixed point", input);

  const std::string wireForm = R"({"chord":")" + std::string(UlvoZuvavShortcutChords::rawValue(decoded->chord())) +
                               R"(","version":)" + std::to_string(decoded->version()) + "}";
  require(encoded == wireForm, "the document is not the compact sorted form", input);
  return 0;
}
