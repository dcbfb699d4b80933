#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The D-Bus wire format as the launcher uses it: values written into a body,
// values read from one, whole messages framed and parsed, the calls it sends
// and the replies it gives. Pure functions of bytes (no descriptor, no clock),
// so the fuzzer exercises exactly what a peer on the bus can make it read;
// the connection that carries them is in LauncherDBus.hpp.
//
// The bus daemon checks every message it routes; the reader below still
// checks every length and offset against the bytes it holds, since a message
// comes from whichever peer sent it.

// A message body being written, in little-endian order. The signature of the
// body grows with each value written at its top level; a container's
// signature is given when it is opened, and what goes into it must match
// (the bus refuses, and disconnects, a message that does not).
class LauncherDBusWriter {
 public:
  LauncherDBusWriter& byte(std::uint8_t value);
  LauncherDBusWriter& boolean(bool value);
  LauncherDBusWriter& uint32(std::uint32_t value);
  LauncherDBusWriter& string(std::string_view value);
  LauncherDBusWriter& objectPath(std::string_view value);
  LauncherDBusWriter& signature(std::string_view value);

  // An array whose elements have `elementSignature` ("(sv)", "u", ...).
  LauncherDBusWriter& openArray(std::string_view elementSignature);
  LauncherDBusWriter& closeArray();
  // A struct of `members` ("sv" for (sv)); a dict entry is opened with
  // openDictEntry and closed with closeStruct.
  LauncherDBusWriter& openStruct(std::string_view members);
  LauncherDBusWriter& openDictEntry(std::string_view members);
  LauncherDBusWriter& closeStruct();
  // A variant holding one value of `contents`.
  LauncherDBusWriter& openVariant(std::string_view contents);
  LauncherDBusWriter& closeVariant();

  // {sv} with a string in the variant: the common case of an options
  // dictionary.
  LauncherDBusWriter& stringOption(std::string_view key, std::string_view value);

  const std::string& bytes() const { return bytes_; }
  const std::string& bodySignature() const { return signature_; }

 private:
  void pad(std::size_t alignment);
  // Adds to the body's signature what a value written at the top level is.
  void note(std::string_view type);
  void put32(std::uint32_t value);

  std::string bytes_;
  std::string signature_;
  // Per open array: where its length is and where its elements start.
  std::vector<std::pair<std::size_t, std::size_t>> arrays_;
  int depth_ = 0;
};

// A cursor over a received body (or any marshalled values) and their
// signature. Every read checks the type against the signature and the
// offsets against the data; a read that fails leaves the cursor where it was
// and returns false, and the message is then taken as unreadable.
class LauncherDBusReader {
 public:
  LauncherDBusReader() = default;
  LauncherDBusReader(std::string_view data, std::string_view signature, bool isBigEndian);

  // The type code of the next value; '\0' when the signature (or, inside an
  // array, the current element) is done.
  char nextType() const;
  // Inside an array: whether another element follows; moves on to it.
  bool nextElement();

  bool readByte(std::uint8_t& value);
  bool readBoolean(bool& value);
  bool readUint32(std::uint32_t& value);
  // 's', 'o' or 'g' (whichever is next).
  bool readString(std::string_view& value);

  // Enters the container that is next ('a', '(', '{' or 'v'); `inner` reads
  // its contents and leave() moves this cursor past it. A variant is entered
  // only when it holds `variantSignature`, if one is given.
  bool enter(LauncherDBusReader& inner, std::string_view variantSignature = {});
  // Passes over what `inner` left unread; false when that is unreadable.
  bool leave(LauncherDBusReader inner);
  // Passes over the next complete value, whatever it is.
  bool skip();

  // The complete type that is next ("a(sa{sv})", "s", ...); empty when none.
  std::string_view nextSignature() const;
  // The signature of the next variant's contents, without entering it.
  std::optional<std::string_view> peekVariantSignature() const;

  // The number of bytes of one complete type at the start of `signature`
  // (0 when there is none, or it nests deeper than the protocol allows).
  static std::size_t completeTypeLength(std::string_view signature, int depth = 0);

 private:
  bool align(std::size_t alignment);
  bool take(std::size_t count, std::string_view& bytes);
  bool takeUint32(std::uint32_t& value);
  bool skipType(std::string_view type, int depth);

  std::string_view data_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  std::string_view signature_;
  std::size_t signaturePosition_ = 0;
  bool isBigEndian_ = false;
  bool isArray_ = false;
  int depth_ = 0;
};

// A message as received.
struct LauncherDBusMessage {
  enum class Type : std::uint8_t { methodCall = 1, methodReturn = 2, error = 3, signal = 4 };

  Type type = Type::signal;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t replySerial = 0;  // 0: none
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;
  std::string destination;
  std::string sender;
  std::string signature;
  std::string body;
  bool isBigEndian = false;

  bool isSignal(std::string_view interfaceName, std::string_view memberName) const {
    return type == Type::signal && interface == interfaceName && member == memberName;
  }
  LauncherDBusReader reader() const { return LauncherDBusReader(body, signature, isBigEndian); }

  // The whole message's length from its first 16 bytes; none when they are
  // not a message header (wrong byte order mark, version, or a length past
  // the protocol's limit).
  static std::optional<std::size_t> lengthFromHeader(std::string_view first16);
  // One whole message; none when it is malformed.
  static std::optional<LauncherDBusMessage> parse(std::string_view bytes);
};

// A method call to send.
struct LauncherDBusCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  LauncherDBusWriter body = {};
  bool expectsReply = true;
  // A call that must not start a service by bus activation.
  bool allowsAutoStart = true;

  // The bytes on the wire for this call with `serial`.
  std::string marshal(std::uint32_t serial) const;
};

// A reply to a method call: a return carrying `body`, or, when `errorName`
// is given, an error whose body is `body` (by convention one string, the
// text). Addressed to the caller, with the call's serial as reply serial.
std::string launcherDBusMarshalReply(const LauncherDBusMessage& call, std::uint32_t serial,
                                     const LauncherDBusWriter& body, std::string_view errorName = {});

struct LauncherDBusError {
  std::string name;
  std::string message;
};

inline constexpr std::string_view kLauncherDBusNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kLauncherDBusDisconnected = "org.freedesktop.DBus.Error.Disconnected";
