#pragma once

// Shared strict readers for the two JSON documents of the protocol. They
// accept members in any order, whitespace and extra members, and refuse
// wrong types: "version" must be a JSON integer within the signed 64-bit
// range (not 1.0, not "1").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

namespace ulvozuvav::json {

inline std::expected<nlohmann::json, UlvoZuvavJSONError> parseObject(std::string_view data) {
  nlohmann::json document = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(UlvoZuvavJSONError{"the text is not JSON"});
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
