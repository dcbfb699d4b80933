/*
 * Produces the sentence a person reads for each kind of error. UlvoZuvavError holds one kind in a
 * variant. localizedDescription calls errorDescription for a control error and description for any
 * other kind.
 */
#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"

std::string UlvoZuvavControlError::errorDescription() const {
  switch (case_) {
    case Case::appGroupUnavailable:
      // The payload goes in as given: no quoting, no escaping.
      return "The protected Ulvo Vazid control container is unavailable (" + payload_ + ").";
    case Case::invalidDirection:
      return "The control message is not allowed in that direction.";
    case Case::messageTooLarge:
      return "The control message exceeds its fixed size boundary.";
    case Case::queueFull:
      return "The Ulvo Vazid control queue is full.";
    case Case::invalidConfiguration:
      return "The Ulvo Vazid shortcut configuration is invalid.";
  }
  // Reached only when case_ holds a value that none of the cases above lists.
  return "The Ulvo Vazid control operation failed.";
}

std::string UlvoZuvavPlatformError::description() const {
  std::string text = "Could not " + operation;
  // The quoted path is added only when one was given. For example, operation "open" and path "/q"
  // give Could not open "/q": followed by the code's message and a period.
  if (!path.empty()) text += " \"" + path + "\"";
  text += ": " + code.message() + ".";
  return text;
}

std::string UlvoZuvavJSONError::description() const { return "The data is not valid control JSON: " + reason + "."; }

std::string UlvoZuvavError::localizedDescription() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, UlvoZuvavControlError>) {
          return error.errorDescription();
        } else {
          return error.description();
        }
      },
      value_);
}
