#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The code-signing entitlements a program carries: the sandbox flag and the
// application groups whose containers it may use. Programs embed them at build
// time (the CMake function ulvo_zuvav_embed_entitlements); a program without
// any is entitled to nothing.
struct UlvoZuvavEntitlements {
  bool appSandbox = false;
  std::vector<std::string> applicationGroups;

  // Reads the entitlements document (JSON, as in packaging/). Anything
  // malformed yields no value.
  static std::optional<UlvoZuvavEntitlements> parse(std::string_view document);

  // This program's embedded entitlements; empty when it embeds none.
  static const UlvoZuvavEntitlements& embedded();

  bool grants(std::string_view appGroupIdentifier) const;
};
