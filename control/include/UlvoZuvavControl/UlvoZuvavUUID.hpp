#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit identifier. Its text form is the canonical 36-character one
// (8-4-4-4-12 hexadecimal digits); we always write upper case and read either.
class UlvoZuvavUUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr UlvoZuvavUUID() = default;
  constexpr explicit UlvoZuvavUUID(const Bytes& bytes) : bytes_(bytes) {}

  // A version-4 random identifier from the system's generator.
  static UlvoZuvavUUID random();

  // Exactly 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of
  // either case elsewhere; anything else yields no value.
  static std::optional<UlvoZuvavUUID> fromString(std::string_view text);

  std::string uuidString() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UlvoZuvavUUID&, const UlvoZuvavUUID&) = default;

 private:
  Bytes bytes_{};
};

// Where fresh identifiers come from; a seam so tests can pin them.
class UlvoZuvavIdentifierSource {
 public:
  virtual ~UlvoZuvavIdentifierSource() = default;
  virtual UlvoZuvavUUID makeIdentifier() = 0;

  // The process's random source (libuuid).
  static UlvoZuvavIdentifierSource& system();
};
