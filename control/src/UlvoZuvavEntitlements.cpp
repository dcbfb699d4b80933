#include "UlvoZuvavControl/UlvoZuvavEntitlements.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

// Defined by programs that embed entitlements (see cmake/UlvoZuvavEntitlements.cmake);
// weak, so a program without any links and is entitled to nothing.
extern "C" __attribute__((weak)) const char ulvo_zuvav_embedded_entitlements[];

namespace {
constexpr const char* kSandboxKey = "com.apple.security.app-sandbox";
constexpr const char* kGroupsKey = "com.apple.security.application-groups";
}  // namespace

std::optional<UlvoZuvavEntitlements> UlvoZuvavEntitlements::parse(std::string_view document) {
  auto json = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  UlvoZuvavEntitlements entitlements;
  if (auto it = json.find(kSandboxKey); it != json.end()) {
    if (!it->is_boolean()) return std::nullopt;
    entitlements.appSandbox = it->get<bool>();
  }
  if (auto it = json.find(kGroupsKey); it != json.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& group : *it) {
      if (!group.is_string()) return std::nullopt;
      entitlements.applicationGroups.push_back(group.get<std::string>());
    }
  }
  return entitlements;
}

const UlvoZuvavEntitlements& UlvoZuvavEntitlements::embedded() {
  static const UlvoZuvavEntitlements value = [] {
    if (ulvo_zuvav_embedded_entitlements == nullptr) return UlvoZuvavEntitlements{};
    return parse(ulvo_zuvav_embedded_entitlements).value_or(UlvoZuvavEntitlements{});
  }();
  return value;
}

bool UlvoZuvavEntitlements::grants(std::string_view appGroupIdentifier) const {
  // Character for character: a group that differs in any way is another group.
  return std::ranges::find(applicationGroups, appGroupIdentifier) != applicationGroups.end();
}
