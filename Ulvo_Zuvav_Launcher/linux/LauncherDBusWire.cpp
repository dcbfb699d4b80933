/*
 * Encodes and decodes the D-Bus wire format for the launcher's connection. LauncherDBusWriter
 * appends little-endian values with the protocol's padding and builds the top-level signature as
 * it goes; an array's length is written as a placeholder and patched when the array closes.
 * LauncherDBusReader walks a byte view against a signature: each read checks the type and the
 * bounds, and leaves the position unchanged when it fails. enter() and leave() give sub-readers
 * for arrays, structs and variants, and skip() passes over a value while checking it as strictly
 * as a read would. Message parsing runs a reader over the fixed header "yyyyuua(yv)" and then
 * takes the body; marshalling writes the header fields, pads to 8 and appends the body.
 */
#include "linux/LauncherDBusWire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The protocol's limits: a whole message, an array, and the nesting of
// containers (32 arrays and 32 structs).
constexpr std::size_t kMessageMax = std::size_t{1} << 27;
// The bound on an array's length, checked in enter() and skipType(), and on the header field array
// in lengthFromHeader().
constexpr std::uint32_t kArrayMax = std::uint32_t{1} << 26;
// The bound on nesting, carried through completeTypeLength() and skipType(), and on a reader's
// depth_ in enter().
constexpr int kDepthMax = 64;

// Header flag bits, written in byte 2 of a message; marshal clears them when a reply is expected
// and auto-start is allowed.
constexpr std::uint8_t kNoReplyExpected = 0x1;
constexpr std::uint8_t kNoAutoStart = 0x2;

// The alignment that applies before a value of this type and before an array's first element.
// Structs and dict entries align to 8 whatever their members; bytes, signatures and variants need
// none, because a variant begins with its signature byte.
std::size_t alignmentOf(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;  // y, g, v
  }
}

// strchr also matches the string's terminating NUL, so '\0' is excluded by hand; otherwise the end
// of a signature would count as a basic type.
bool isBasic(char type) { return std::strchr("ybnqiuxtdsogh", type) != nullptr && type != '\0'; }

// memcpy reads four bytes at any alignment. A 'B' message is byte-swapped and an 'l' message is
// taken as stored, which gives the right value on a little-endian host.
std::uint32_t load32(const char* bytes, bool isBigEndian) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return isBigEndian ? __builtin_bswap32(value) : value;
}

// A header field is a (code, variant) struct whose variant holds the one-character type. The value
// goes through that type's writer call, so paths and signatures get their own encodings. These
// calls run inside openArray, with depth_ above zero, so none of them adds to the header's
// signature.
void putHeaderField(LauncherDBusWriter& header, std::uint8_t code, char type, std::string_view value) {
  header.openStruct("yv").byte(code).openVariant(std::string_view(&type, 1));
  if (type == 'o') {
    header.objectPath(value);
  } else if (type == 'g') {
    header.signature(value);
  } else {
    header.string(value);
  }
  header.closeVariant().closeStruct();
}

// The body starts on an 8-byte boundary: a 90-byte header becomes (90+7)&~7 = 96 bytes before the
// body is appended.
std::string finishMessage(LauncherDBusWriter& header, const std::string& body) {
  std::string bytes = header.bytes();
  bytes.resize((bytes.size() + 7) & ~std::size_t{7}, '\0');
  bytes += body;
  return bytes;
}

}  // namespace

// --- writing ---------------------------------------------------------------

void LauncherDBusWriter::pad(std::size_t alignment) {
  // Rounds the size up to a multiple of alignment, which must not be zero. With size 13 and
  // alignment 4: (13+3)/4*4 = 16, so three NULs are added.
  bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, '\0');
}

void LauncherDBusWriter::note(std::string_view type) {
  // Only values written at the top level enter the signature. The contents of a container are
  // already described by its own note, which is why every opener raises depth_ and every closer
  // lowers it.
  if (depth_ == 0) signature_ += type;
}

void LauncherDBusWriter::put32(std::uint32_t value) {
  // Written least significant byte first whatever the host order, to match the 'l' marker that
  // marshal puts in byte 0.
  char little[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                    static_cast<char>(value >> 24)};
  bytes_.append(little, 4);
}

LauncherDBusWriter& LauncherDBusWriter::byte(std::uint8_t value) {
  note("y");
  bytes_ += static_cast<char>(value);
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::boolean(bool value) {
  note("b");
  pad(4);
  put32(value ? 1 : 0);
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::uint32(std::uint32_t value) {
  note("u");
  pad(4);
  put32(value);
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::string(std::string_view value) {
  note("s");
  pad(4);
  // The length excludes the terminating NUL, which is appended after the characters.
  put32(static_cast<std::uint32_t>(value.size()));
  bytes_ += value;
  bytes_ += '\0';
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::objectPath(std::string_view value) {
  note("o");
  ++depth_;  // written as a string, noted as a path
  string(value);
  --depth_;
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::signature(std::string_view value) {
  note("g");
  // A signature's length is a single byte with no padding before it, unlike a string's.
  bytes_ += static_cast<char>(value.size());
  bytes_ += value;
  bytes_ += '\0';
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::openArray(std::string_view elementSignature) {
  // The array's whole type is noted before depth_ rises, so the elements written inside add
  // nothing to the signature.
  note(std::string("a").append(elementSignature));
  ++depth_;
  pad(4);
  // A zero placeholder is written at lengthAt and patched by closeArray. The padding up to the
  // element alignment comes after it and is not counted: for structs with the length at offset 16,
  // the length fills 16..19, padding runs to 24, and start is 24.
  const std::size_t lengthAt = bytes_.size();
  put32(0);
  pad(elementSignature.empty() ? 1 : alignmentOf(elementSignature.front()));
  arrays_.emplace_back(lengthAt, bytes_.size());
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::closeArray() {
  // Arrays close in the reverse order they were opened. The length counts bytes from the first
  // element and is written little-endian over the placeholder.
  const auto [lengthAt, start] = arrays_.back();
  arrays_.pop_back();
  const auto length = static_cast<std::uint32_t>(bytes_.size() - start);
  for (int i = 0; i < 4; ++i) bytes_[lengthAt + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  --depth_;
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::openStruct(std::string_view members) {
  note(std::string("(").append(members).append(")"));
  ++depth_;
  // Structs and dict entries start on an 8-byte boundary even when every member is smaller;
  // nothing pads their end.
  pad(8);
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::openDictEntry(std::string_view members) {
  note(std::string("{").append(members).append("}"));
  ++depth_;
  pad(8);
  return *this;
}

// Also closes dict entries; it only lowers depth_.
LauncherDBusWriter& LauncherDBusWriter::closeStruct() {
  --depth_;
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::openVariant(std::string_view contents) {
  note("v");
  ++depth_;
  // depth_ is already raised, so the signature written here is not noted as a top-level 'g'.
  signature(contents);
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::closeVariant() {
  --depth_;
  return *this;
}

LauncherDBusWriter& LauncherDBusWriter::stringOption(std::string_view key, std::string_view value) {
  // One a{sv} entry with a string value; the caller opens the array with "{sv}" and closes it
  // after the entries.
  return openDictEntry("sv").string(key).openVariant("s").string(value).closeVariant().closeStruct();
}

// --- reading ---------------------------------------------------------------

LauncherDBusReader::LauncherDBusReader(std::string_view data, std::string_view signature, bool isBigEndian)
    : data_(data), end_(data.size()), signature_(signature), isBigEndian_(isBigEndian) {}

// Length of the first complete type in signature, or 0 when there is none. For "a{sv}s": '{' reads
// 's' (1) and 'v' (1), finds '}' at 3 and returns 4, so the array gives 5. A dict entry needs a
// basic key and exactly two members, and an empty struct is refused.
std::size_t LauncherDBusReader::completeTypeLength(std::string_view signature, int depth) {
  if (signature.empty() || depth > kDepthMax) return 0;
  const char type = signature.front();
  if (isBasic(type) || type == 'v') return 1;
  if (type == 'a') {
    const std::size_t element = completeTypeLength(signature.substr(1), depth + 1);
    return element == 0 ? 0 : element + 1;
  }
  if (type != '(' && type != '{') return 0;
  const char close = type == '(' ? ')' : '}';
  std::size_t at = 1;
  int members = 0;
  while (at < signature.size() && signature[at] != close) {
    if (type == '{' && members == 0 && !isBasic(signature[at])) return 0;
    const std::size_t member = completeTypeLength(signature.substr(at), depth + 1);
    if (member == 0) return 0;
    at += member;
    ++members;
  }
  if (at >= signature.size() || members == 0 || (type == '{' && members != 2)) return 0;
  return at + 1;
}

// '\0' once the signature is used up, which no read accepts.
char LauncherDBusReader::nextType() const {
  return signaturePosition_ < signature_.size() ? signature_[signaturePosition_] : '\0';
}

std::string_view LauncherDBusReader::nextSignature() const {
  const std::string_view rest = signature_.substr(std::min(signaturePosition_, signature_.size()));
  // The complete type at the current position, or empty when none starts there.
  return rest.substr(0, completeTypeLength(rest));
}

// An array reader starts with signaturePosition_ at the end (set by enter), so the first call only
// checks that bytes remain. Later calls first skip whatever the caller left unread of the current
// element, then restart the signature. Returns false at the array's end or on a malformed element.
bool LauncherDBusReader::nextElement() {
  if (!isArray_) return false;
  while (signaturePosition_ < signature_.size()) {
    if (!skip()) return false;
  }
  if (position_ >= end_) return false;
  signaturePosition_ = 0;
  return true;
}

bool LauncherDBusReader::align(std::size_t alignment) {
  // Same rounding as the writer's pad(), but it fails instead of moving past end_.
  const std::size_t aligned = (position_ + alignment - 1) / alignment * alignment;
  if (aligned > end_) return false;
  position_ = aligned;
  return true;
}

bool LauncherDBusReader::take(std::size_t count, std::string_view& bytes) {
  // Written as a subtraction so that a huge count cannot overflow position_ + count; position_
  // never exceeds end_.
  if (count > end_ - position_) return false;
  bytes = data_.substr(position_, count);
  position_ += count;
  return true;
}

bool LauncherDBusReader::takeUint32(std::uint32_t& value) {
  std::string_view bytes;
  if (!align(4) || !take(4, bytes)) return false;
  value = load32(bytes.data(), isBigEndian_);
  return true;
}

bool LauncherDBusReader::readByte(std::uint8_t& value) {
  std::string_view bytes;
  // Bytes need no alignment.
  if (nextType() != 'y' || !take(1, bytes)) return false;
  value = static_cast<std::uint8_t>(bytes.front());
  ++signaturePosition_;
  return true;
}

bool LauncherDBusReader::readBoolean(bool& value) {
  const std::size_t start = position_;
  std::uint32_t raw = 0;
  // Only 0 and 1 are booleans; any failure restores the position, including one after aligning.
  if (nextType() != 'b' || !takeUint32(raw) || raw > 1) {
    position_ = start;
    return false;
  }
  value = raw == 1;
  ++signaturePosition_;
  return true;
}

bool LauncherDBusReader::readUint32(std::uint32_t& value) {
  const std::size_t start = position_;
  if (nextType() != 'u' || !takeUint32(value)) {
    position_ = start;
    return false;
  }
  ++signaturePosition_;
  return true;
}

bool LauncherDBusReader::readString(std::string_view& value) {
  const char type = nextType();
  const std::size_t start = position_;
  std::uint32_t length = 0;
  std::string_view bytes;
  bool isRead = false;
  if (type == 's' || type == 'o') {
    // The NUL is taken with the characters; widening to size_t keeps length + 1 from wrapping at
    // 0xFFFFFFFF.
    isRead = takeUint32(length) && take(std::size_t{length} + 1, bytes);
  } else if (type == 'g') {
    std::string_view lengthByte;
    // A signature has a one-byte length and no alignment.
    isRead = take(1, lengthByte) && take(static_cast<std::uint8_t>(lengthByte.front()) + std::size_t{1}, bytes);
  }
  // Terminated, with no NUL inside.
  if (!isRead || bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1) {
    position_ = start;
    return false;
  }
  value = bytes.substr(0, bytes.size() - 1);
  ++signaturePosition_;
  return true;
}

std::optional<std::string_view> LauncherDBusReader::peekVariantSignature() const {
  // Reads the variant's signature on a copy, so this reader does not move.
  LauncherDBusReader probe = *this;
  if (nextType() != 'v') return std::nullopt;
  probe.signature_ = "g";
  probe.signaturePosition_ = 0;
  std::string_view contents;
  if (!probe.readString(contents)) return std::nullopt;
  return contents;
}

// Gives a sub-reader over the container at the current position without moving this reader:
// position_ is restored before returning, and leave() moves past the container. For a variant, a
// non-empty variantSignature must equal the held type exactly.
bool LauncherDBusReader::enter(LauncherDBusReader& inner, std::string_view variantSignature) {
  const char type = nextType();
  if (depth_ >= kDepthMax) return false;
  const std::size_t start = position_;
  LauncherDBusReader contents;
  contents.data_ = data_;
  contents.isBigEndian_ = isBigEndian_;
  contents.depth_ = depth_ + 1;
  contents.end_ = end_;
  const std::size_t typeLength = completeTypeLength(signature_.substr(signaturePosition_));
  if (typeLength == 0) return false;

  if (type == 'a') {
    const std::string_view element = signature_.substr(signaturePosition_ + 1, typeLength - 1);
    std::uint32_t length = 0;
    // The length is checked against the limit and against the bytes left after aligning to the
    // element; the inner end_ then bounds every element read.
    if (!takeUint32(length) || length > kArrayMax || !align(alignmentOf(element.front())) ||
        length > end_ - position_) {
      position_ = start;
      return false;
    }
    contents.position_ = position_;
    contents.end_ = position_ + length;
    contents.signature_ = element;
    contents.signaturePosition_ = element.size();  // before the first element
    contents.isArray_ = true;
  } else if (type == '(' || type == '{') {
    // The struct's contents run to the outer end_; where they end is found only when leave() skips
    // what remains.
    if (!align(8)) return false;
    contents.position_ = position_;
    contents.signature_ = signature_.substr(signaturePosition_ + 1, typeLength - 2);
  } else if (type == 'v') {
    const auto held = peekVariantSignature();
    if (!held || held->empty() || completeTypeLength(*held, depth_ + 1) != held->size() ||
        (!variantSignature.empty() && *held != variantSignature)) {
      return false;
    }
    // Passes the length byte, the characters and the NUL: for held "u" the value starts 3 bytes
    // in, and readUint32 then aligns.
    contents.position_ = position_ + 1 + held->size() + 1;
    contents.signature_ = *held;
  } else {
    return false;
  }
  position_ = start;
  inner = contents;
  return true;
}

// An array is left by jumping to its end, whatever is unread. Any other container is left by
// skipping its remaining members, which also checks them. Then the signature moves past the whole
// container type.
bool LauncherDBusReader::leave(LauncherDBusReader inner) {
  if (inner.isArray_) {
    position_ = inner.end_;
  } else {
    while (inner.signaturePosition_ < inner.signature_.size()) {
      if (!inner.skip()) return false;
    }
    position_ = inner.position_;
  }
  signaturePosition_ += completeTypeLength(signature_.substr(signaturePosition_));
  return true;
}

// Passes over one value of the complete type `type`, checking it as a read would, within end_.
bool LauncherDBusReader::skipType(std::string_view type, int depth) {
  if (depth > kDepthMax) return false;
  std::string_view bytes;
  std::uint32_t length = 0;
  switch (type.front()) {
    case 'y':
      return take(1, bytes);
    case 'n':
    case 'q':
      return align(2) && take(2, bytes);
    case 'b':
      return takeUint32(length) && length <= 1;
    case 'i':
    case 'u':
    case 'h':
      return takeUint32(length);
    case 'x':
    case 't':
    case 'd':
      return align(8) && take(8, bytes);
    case 's':
    case 'o':
    case 'g': {
      // Read as it would be, so that what is passed over is as well-formed
      // as what is read.
      LauncherDBusReader text = *this;
      text.signature_ = type.substr(0, 1);
      text.signaturePosition_ = 0;
      std::string_view value;
      if (!text.readString(value)) return false;
      position_ = text.position_;
      return true;
    }
    case 'v': {
      std::string_view lengthByte;
      std::string_view held;
      // A variant is its signature followed by one value of that type, which must be a single
      // complete type, one level deeper.
      if (!take(1, lengthByte) || !take(static_cast<std::uint8_t>(lengthByte.front()) + std::size_t{1}, held)) {
        return false;
      }
      held.remove_suffix(1);
      if (held.empty() || completeTypeLength(held, depth + 1) != held.size()) return false;
      return skipType(held, depth + 1);
    }
    case 'a': {
      const std::string_view element = type.substr(1);
      if (!takeUint32(length) || length > kArrayMax || !align(alignmentOf(element.front())) ||
          length > end_ - position_) {
        return false;
      }
      // Element by element, each within the array.
      LauncherDBusReader elements = *this;
      elements.end_ = position_ + length;
      while (elements.position_ < elements.end_) {
        if (!elements.skipType(element, depth + 1)) return false;
      }
      position_ = elements.end_;
      return true;
    }
    case '(':
    case '{': {
      if (!align(8)) return false;
      // The members are the type without its enclosing brackets.
      std::string_view members = type.substr(1, type.size() - 2);
      while (!members.empty()) {
        const std::size_t member = completeTypeLength(members, depth + 1);
        if (member == 0 || !skipType(members.substr(0, member), depth + 1)) return false;
        members.remove_prefix(member);
      }
      return true;
    }
    default:
      return false;
  }
}

// On failure the position is restored, so the reader stays where it was.
bool LauncherDBusReader::skip() {
  const std::size_t typeLength = completeTypeLength(signature_.substr(signaturePosition_));
  const std::size_t start = position_;
  if (typeLength == 0 || !skipType(signature_.substr(signaturePosition_, typeLength), depth_)) {
    position_ = start;
    return false;
  }
  signaturePosition_ += typeLength;
  return true;
}

// --- messages --------------------------------------------------------------

std::optional<std::size_t> LauncherDBusMessage::lengthFromHeader(std::string_view first16) {
  // Byte 0 gives the byte order and byte 3 must be version 1. Total = 16 + field array, padded to
  // 8, + body: fields 61 and body 20 give (16+61+7)&~7 = 80, plus 20 = 100. Both inputs are
  // bounded first, so the sum cannot overflow.
  if (first16.size() < 16 || (first16[0] != 'l' && first16[0] != 'B') || first16[3] != 1) return std::nullopt;
  const bool isBigEndian = first16[0] == 'B';
  const std::size_t body = load32(first16.data() + 4, isBigEndian);
  const std::size_t fields = load32(first16.data() + 12, isBigEndian);
  if (body > kMessageMax || fields > kArrayMax) return std::nullopt;
  const std::size_t total = ((16 + fields + 7) & ~std::size_t{7}) + body;
  if (total > kMessageMax) return std::nullopt;
  return total;
}

std::optional<LauncherDBusMessage> LauncherDBusMessage::parse(std::string_view bytes) {
  // Also guarantees at least 16 bytes, so bytes[0] below is in range.
  if (!lengthFromHeader(bytes)) return std::nullopt;
  LauncherDBusMessage message;
  message.isBigEndian = bytes[0] == 'B';
  // The fixed header and the field array are read under one signature; flags and serial go
  // straight into the message.
  LauncherDBusReader header(bytes, "yyyyuua(yv)", message.isBigEndian);
  std::uint8_t endianness = 0;
  std::uint8_t type = 0;
  std::uint8_t version = 0;
  std::uint32_t bodyLength = 0;
  if (!header.readByte(endianness) || !header.readByte(type) || !header.readByte(message.flags) ||
      !header.readByte(version) || !header.readUint32(bodyLength) || !header.readUint32(message.serial)) {
    return std::nullopt;
  }
  // Only types 1 to 4 map to Type, and serial 0 is refused.
  if (type < 1 || type > 4 || message.serial == 0) return std::nullopt;
  message.type = static_cast<Type>(type);

  LauncherDBusReader fields;
  if (!header.enter(fields)) return std::nullopt;
  while (fields.nextElement()) {
    LauncherDBusReader field;
    std::uint8_t code = 0;
    if (!fields.enter(field) || !field.readByte(code)) return std::nullopt;
    static constexpr std::string_view kFieldTypes = "-osssussgu";  // by code; 0 is not a field
    std::string* text = nullptr;
    switch (code) {
      case 1: text = &message.path; break;
      case 2: text = &message.interface; break;
      case 3: text = &message.member; break;
      case 4: text = &message.errorName; break;
      case 6: text = &message.destination; break;
      case 7: text = &message.sender; break;
      case 8: text = &message.signature; break;
      default: break;
    }
    // Each known code's variant must hold exactly the type listed for it. Other codes go straight
    // to leave(), which skips the field.
    if (code >= 1 && code < kFieldTypes.size()) {
      LauncherDBusReader value;
      if (!field.enter(value, kFieldTypes.substr(code, 1))) return std::nullopt;
      if (text != nullptr) {
        std::string_view read;
        if (!value.readString(read)) return std::nullopt;
        text->assign(read);
      } else if (code == 5) {
        // Code 5 is the serial of the call being answered.
        if (!value.readUint32(message.replySerial)) return std::nullopt;
      } else if (!value.skip()) {  // the number of descriptors, never negotiated
        return std::nullopt;
      }
      if (!field.leave(value)) return std::nullopt;
    }
    if (!fields.leave(field)) return std::nullopt;  // unknown fields are passed over
  }
  if (!header.leave(fields)) return std::nullopt;

  // Recomputed from the field length in the fixed header, as lengthFromHeader does. The body must
  // end exactly at the end of bytes, so trailing bytes are refused.
  const std::size_t bodyStart = (16 + load32(bytes.data() + 12, message.isBigEndian) + 7) & ~std::size_t{7};
  if (bodyStart + bodyLength != bytes.size()) return std::nullopt;
  // Every value takes at least a byte: a body goes with a signature.
  if (message.signature.empty() != (bodyLength == 0)) return std::nullopt;
  message.body.assign(bytes.substr(bodyStart));

  // Each message type must carry the fields it depends on; an answer with no reply serial cannot
  // be matched to a call.
  switch (message.type) {
    case Type::methodCall:
      if (message.path.empty() || message.member.empty()) return std::nullopt;
      break;
    case Type::methodReturn:
      if (message.replySerial == 0) return std::nullopt;
      break;
    case Type::error:
      if (message.replySerial == 0 || message.errorName.empty()) return std::nullopt;
      break;
    case Type::signal:
      if (message.path.empty() || message.interface.empty() || message.member.empty()) return std::nullopt;
      break;
  }
  return message;
}

std::string LauncherDBusCall::marshal(std::uint32_t serial) const {
  LauncherDBusWriter header;
  // A flag is set only to turn a default off: no reply is wanted, or auto-start is not allowed.
  const std::uint8_t flags = (expectsReply ? 0 : kNoReplyExpected) | (allowsAutoStart ? 0 : kNoAutoStart);
  // 'l' for little-endian, type 1 for a method call, then flags and protocol version 1.
  header.byte('l').byte(1).byte(flags).byte(1);
  header.uint32(static_cast<std::uint32_t>(body.bytes().size())).uint32(serial);
  header.openArray("(yv)");
  // The path and member are always written; the destination, interface and signature only when
  // set.
  putHeaderField(header, 1, 'o', path);
  if (!destination.empty()) putHeaderField(header, 6, 's', destination);
  if (!interface.empty()) putHeaderField(header, 2, 's', interface);
  putHeaderField(header, 3, 's', member);
  if (!body.bodySignature().empty()) putHeaderField(header, 8, 'g', body.bodySignature());
  header.closeArray();
  return finishMessage(header, body.bytes());
}

std::string launcherDBusMarshalReply(const LauncherDBusMessage& call, std::uint32_t serial,
                                     const LauncherDBusWriter& body, std::string_view errorName) {
  LauncherDBusWriter header;
  const auto type = errorName.empty() ? LauncherDBusMessage::Type::methodReturn : LauncherDBusMessage::Type::error;
  // A reply or error never expects a reply of its own.
  header.byte('l').byte(static_cast<std::uint8_t>(type)).byte(kNoReplyExpected).byte(1);
  header.uint32(static_cast<std::uint32_t>(body.bytes().size())).uint32(serial);
  header.openArray("(yv)");
  if (!errorName.empty()) putHeaderField(header, 4, 's', errorName);
  // The reply serial is a uint32, which putHeaderField does not write, so it is spelled out here.
  // The reply is addressed to the caller's sender.
  header.openStruct("yv").byte(5).openVariant("u").uint32(call.serial).closeVariant().closeStruct();
  if (!call.sender.empty()) putHeaderField(header, 6, 's', call.sender);
  if (!body.bodySignature().empty()) putHeaderField(header, 8, 'g', body.bodySignature());
  header.closeArray();
  return finishMessage(header, body.bytes());
}
