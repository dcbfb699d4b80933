/*
 * Gives the unsafe-directory problems their own std::error_category, so they travel as
 * std::error_code values that print a readable reason.
 */
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

namespace {

class UnsafeDirectoryCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ulvo-zuvav-unsafe-directory"; }
  std::string message(int value) const override {
    switch (static_cast<UlvoZuvavUnsafeDirectory>(value)) {
      case UlvoZuvavUnsafeDirectory::symbolicLink:
        return "it is a symbolic link, which is never followed";
      case UlvoZuvavUnsafeDirectory::notPrivate:
        return "it is not a private directory owned by you";
    }
    // Reached for any integer that names no enumerator, since message takes a plain int.
    return "it is not a safe directory";
  }
};

}  // namespace

const std::error_category& ulvoZuvavUnsafeDirectoryCategory() {
  // One shared instance, because std::error_code compares categories by address and every code
  // must point to this same object.
  static const UnsafeDirectoryCategory category;
  return category;
}

std::error_code make_error_code(UlvoZuvavUnsafeDirectory problem) {
  return {static_cast<int>(problem), ulvoZuvavUnsafeDirectoryCategory()};
}
