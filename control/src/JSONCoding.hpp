#pragma once

// Shared strict readers for the two JSON documents of the protocol. They
// accept members in any order, whitespace and extra members, and refuse
// wrong types: "version" must be an integer within the signed 64-bit range
// (not 1.5, not "1"). A writer whose JSON library prints every number as a
// floating-point one writes 1.0 or 1e0; such a "version" reads as the integer
// it denotes exactly, judged from its text, never from a rounded double.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

namespace ulvozuvav::json {

// The integer a JSON number text denotes exactly (its fraction zero after
// the exponent is applied), when it fits a signed 64-bit value. The text is
// one the JSON parser accepted: -?digits[.digits][(e|E)[+-]digits].
inline std::optional<std::int64_t> exactInteger(std::string_view text) {
  bool isNegative = false;
  if (!text.empty() && text.front() == '-') {
    isNegative = true;
    text.remove_prefix(1);
  }
  const std::size_t exponentAt = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponentAt);
  long long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view exponentText = text.substr(exponentAt + 1);
    bool isExponentNegative = false;
    if (!exponentText.empty() && (exponentText.front() == '+' || exponentText.front() == '-')) {
      isExponentNegative = exponentText.front() == '-';
      exponentText.remove_prefix(1);
    }
    for (char c : exponentText) {
      if (c < '0' || c > '9') return std::nullopt;
      // Far beyond any digit count a 2048-byte document can hold.
      if (exponent < 1000000) exponent = exponent * 10 + (c - '0');
    }
    if (isExponentNegative) exponent = -exponent;
  }
  std::string digits;
  const std::size_t point = mantissa.find('.');
  digits.append(mantissa.substr(0, point));
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    digits.append(fraction);
    exponent -= static_cast<long long>(fraction.size());
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  if (exponent < 0) return std::nullopt;  // a fraction remains
  if (static_cast<long long>(digits.size()) + exponent > 19) return std::nullopt;
  digits.append(static_cast<std::size_t>(exponent), '0');
  // At most 19 digits: the magnitude fits an unsigned 64-bit value.
  std::uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMaximum = static_cast<std::uint64_t>(INT64_MAX);
  if (isNegative) {
    if (magnitude > kMaximum + 1) return std::nullopt;
    return magnitude == kMaximum + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaximum) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Builds the document as the library's own DOM parser does, except that a
// floating-point "version" member of the top-level object that denotes an
// integer exactly is stored as that integer. Every other number is kept as
// written.
class VersionNormalizingParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  explicit VersionNormalizingParser(nlohmann::json& document) : Base(document, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t length) {
    ++depth_;
    isVersionNext_ = false;
    return Base::start_object(length);
  }
  bool end_object() {
    --depth_;
    isVersionNext_ = false;
    return Base::end_object();
  }
  bool start_array(std::size_t length) {
    ++depth_;
    isVersionNext_ = false;
    return Base::start_array(length);
  }
  bool end_array() {
    --depth_;
    isVersionNext_ = false;
    return Base::end_array();
  }
  bool key(std::string& name) {
    isVersionNext_ = depth_ == 1 && name == "version";
    return Base::key(name);
  }
  bool number_float(double value, const std::string& text) {
    const bool isVersion = std::exchange(isVersionNext_, false);
    if (isVersion) {
      if (auto integer = exactInteger(text)) return Base::number_integer(*integer);
    }
    return Base::number_float(value, text);
  }
  // Any other value ends the member whose key came last.
  bool null() { return std::exchange(isVersionNext_, false), Base::null(); }
  bool boolean(bool value) { return std::exchange(isVersionNext_, false), Base::boolean(value); }
  bool number_integer(std::int64_t value) { return std::exchange(isVersionNext_, false), Base::number_integer(value); }
  bool number_unsigned(std::uint64_t value) {
    return std::exchange(isVersionNext_, false), Base::number_unsigned(value);
  }
  bool string(std::string& value) { return std::exchange(isVersionNext_, false), Base::string(value); }

 private:
  int depth_ = 0;
  bool isVersionNext_ = false;
};

inline std::expected<nlohmann::json, UlvoZuvavJSONError> parseObject(std::string_view data) {
  nlohmann::json document;
  VersionNormalizingParser parser(document);
  const bool isParsed = nlohmann::json::sax_parse(data.begin(), data.end(), &parser, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true);
  if (!isParsed || parser.is_errored()) return std::unexpected(UlvoZuvavJSONError{"the text is not JSON"});
  if (!document.is_object()) return std::unexpected(UlvoZuvavJSONError{"the top level is not an object"});
  return document;
}

inline std::expected<std::int64_t, UlvoZuvavJSONError> int64Member(const nlohmann::json& object,
                                                                   const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(UlvoZuvavJSONError{"the member \"" + key + "\" is missing"});
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(UlvoZuvavJSONError{"the member \"" + key + "\" does not fit a signed 64-bit integer"});
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::unexpected(UlvoZuvavJSONError{"the member \"" + key + "\" is not an integer"});
}

inline std::expected<std::string_view, UlvoZuvavJSONError> stringMember(const nlohmann::json& object,
                                                                        const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(UlvoZuvavJSONError{"the member \"" + key + "\" is missing"});
  if (!it->is_string()) return std::unexpected(UlvoZuvavJSONError{"the member \"" + key + "\" is not a string"});
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace ulvozuvav::json
