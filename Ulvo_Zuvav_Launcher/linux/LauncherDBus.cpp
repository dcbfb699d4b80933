#include "linux/LauncherDBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The largest message taken in whole. Nothing the launcher asks for comes
// near it; a larger one (anyone may send us a signal) is passed over as it
// streams in, never held: the protocol's own limit is 128 MiB.
constexpr std::size_t kReadMax = std::size_t{1} << 20;
// An authentication line longer than this is no answer of a bus.
constexpr std::size_t kAuthLineMax = 512;

constexpr std::string_view kPeer = "org.freedesktop.DBus.Peer";

std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// This machine's id, as every D-Bus peer gives it; empty when unreadable.
std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id && id.size() == 32 &&
        std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return id;
    }
  }
  return {};
}

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  return launcherRetryAfterSignal([&] { return ::poll(&entry, 1, static_cast<int>(remaining(deadline).count())); }) > 0;
}

// Address values escape every byte but [-0-9A-Za-z_/.\*] as %XX.
// None when a '%' is not followed by two hex digits.
std::optional<std::string> unescapeAddressValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = i + 2 < value.size() ? digit(value[i + 1]) : -1;
    const int low = i + 2 < value.size() ? digit(value[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    const int byte = high * 16 + low;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::string escapeAddressValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::strchr("-_/.\\*", c)) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A Unix socket address from one "unix:key=value,..." entry; none for other
// transports and for entries that name no socket.
std::optional<LauncherSocketAddress> unixSocketAddress(std::string_view entry) {
  if (!entry.starts_with("unix:")) return std::nullopt;
  entry.remove_prefix(5);
  std::optional<LauncherSocketAddress> address;
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;  // guid and the like
    const std::optional<std::string> value = unescapeAddressValue(pair.substr(equals + 1));
    // One socket per entry; a value that does not fit names none.
    if (!value || address) return std::nullopt;
    address = key == "path" ? LauncherSocketAddress::path(*value) : LauncherSocketAddress::abstract(*value);
    if (!address) return std::nullopt;
  }
  return address;
}

}  // namespace

std::string LauncherDBusConnection::sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return {};
  return "unix:path=" + escapeAddressValue(std::string(runtime) + "/bus");
}

std::expected<std::unique_ptr<LauncherDBusConnection>, std::string> LauncherDBusConnection::connect(
    std::string_view address) {
  std::string failure = "no Unix socket address in \"" + std::string(address) + "\"";
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    const std::string_view entry = address.substr(0, semicolon);
    address = semicolon == std::string_view::npos ? std::string_view{} : address.substr(semicolon + 1);
    const auto socketAddress = unixSocketAddress(entry);
    if (!socketAddress) continue;

    // Non-blocking from the start: a bus whose backlog is full answers
    // EAGAIN at once instead of holding the caller.
    LauncherFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(LauncherSystemError::fromErrno("socket").description());
    const auto attempt = [&] { return ::connect(fd.get(), socketAddress->get(), socketAddress->length); };
    if (launcherRetryAfterSignal(attempt) != 0) {
      failure = "connect to " + std::string(entry) + ": " + std::strerror(errno);
      continue;
    }
    std::unique_ptr<LauncherDBusConnection> connection(new LauncherDBusConnection(std::move(fd)));
    // EXTERNAL with no identity: the bus takes who we are from the socket's
    // credentials. Naming our uid would fail wherever the bus sees us under
    // another one (a bus outside our user namespace); the bus then asks for
    // the (empty) identity with DATA.
    if (!connection->writeAll(std::string(1, '\0') + "AUTH EXTERNAL\r\n")) {
      failure = "the bus at " + std::string(entry) + " " + connection->failure();
      continue;
    }
    return connection;
  }
  return std::unexpected(failure);
}

std::expected<std::unique_ptr<LauncherDBusConnection>, std::string> LauncherDBusConnection::open(
    std::string_view address, Clock::time_point deadline) {
  auto connection = connect(address);
  if (!connection) return connection;
  auto& bus = **connection;
  for (;;) {
    if (auto message = bus.next()) bus.received_.push_back(std::move(*message));
    if (bus.isReady()) return connection;
    if (!bus.isConnected()) return std::unexpected("the bus " + bus.failure());
    if (!waitFor(bus.fd(), POLLIN, deadline)) {
      return std::unexpected(std::string(bus.phase_ == Phase::authenticating ? "the bus did not accept us in time"
                                                                             : "the bus did not answer Hello in time"));
    }
  }
}

LauncherDBusConnection::~LauncherDBusConnection() = default;

void LauncherDBusConnection::close(std::string why) {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  failure_ = std::move(why);
  inbound_.clear();
  scanned_ = 0;
  queued_.clear();
}

std::uint32_t LauncherDBusConnection::nextSerial() {
  if (++lastSerial_ == 0) ++lastSerial_;
  return lastSerial_;
}

bool LauncherDBusConnection::writeAll(std::string_view bytes) {
  while (!bytes.empty() && isConnected()) {
    const ssize_t sent = launcherRetryAfterSignal(
        [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EAGAIN) {
      // The socket buffer holds far more than the launcher ever has in
      // flight: a bus that leaves it full has stopped reading us.
      close("stopped reading what we send");
    } else {
      close(std::string("write: ") + std::strerror(sent < 0 ? errno : EPIPE));
    }
  }
  return isConnected();
}

std::uint32_t LauncherDBusConnection::send(const LauncherDBusCall& call) {
  if (!isConnected()) return 0;
  const std::uint32_t serial = nextSerial();
  if (phase_ == Phase::authenticating) {
    queued_ += call.marshal(serial);
    return serial;
  }
  return writeAll(call.marshal(serial)) ? serial : 0;
}

bool LauncherDBusConnection::readAvailable() {
  // Straight into the buffer: no large buffer on the stack, whose pages an
  // idle process would keep.
  constexpr std::size_t kChunk = 4096;
  // A bus that keeps sending (a peer flooding us) still lets the caller
  // handle what came: the descriptor stays readable for the rest.
  constexpr std::size_t kReadPerCall = 64 * kChunk;
  std::size_t readNow = 0;
  while (isConnected() && readNow < kReadPerCall) {
    const std::size_t had = inbound_.size();
    inbound_.resize(had + kChunk);
    const ssize_t got =
        launcherRetryAfterSignal([&] { return ::recv(fd_.get(), inbound_.data() + had, kChunk, MSG_DONTWAIT); });
    inbound_.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) {
      readNow += static_cast<std::size_t>(got);
      // While authenticating, the lines are handled as they come, so that a
      // bus sending endless text is cut off at the first overlong line.
      if (phase_ == Phase::authenticating) authenticate();
      if (phase_ == Phase::awaitingHello || phase_ == Phase::ready) skimOversized();
      continue;
    }
    if (got < 0 && errno == EAGAIN) return true;
    const std::string why = got == 0 ? "closed the connection" : std::string("read: ") + std::strerror(errno);
    // What came before the end still counts (an answer, then the close).
    while (auto message = parseOne()) received_.push_back(std::move(*message));
    close(why);
  }
  return isConnected();
}

void LauncherDBusConnection::skimOversized() {
  if (discarding_ > 0) {
    const std::size_t dropped = std::min(discarding_, inbound_.size() - scanned_);
    inbound_.erase(scanned_, dropped);
    discarding_ -= dropped;
    if (discarding_ > 0) return;
  }
  while (inbound_.size() - scanned_ >= 16) {
    const auto length = LauncherDBusMessage::lengthFromHeader(std::string_view(inbound_).substr(scanned_, 16));
    if (!length) return;  // parseOne gives the connection up when it gets there
    if (*length > kReadMax) {
      const std::size_t dropped = std::min(*length, inbound_.size() - scanned_);
      inbound_.erase(scanned_, dropped);
      discarding_ = *length - dropped;
      if (discarding_ > 0) return;
      continue;
    }
    if (inbound_.size() - scanned_ < *length) return;
    scanned_ += *length;
  }
}

void LauncherDBusConnection::authenticate() {
  while (phase_ == Phase::authenticating) {
    const std::size_t end = inbound_.find("\r\n");
    if (end == std::string::npos) {
      if (inbound_.size() > kAuthLineMax) close("sent no authentication answer");
      return;
    }
    if (end > kAuthLineMax) {
      close("sent no authentication answer");
      return;
    }
    const std::string line = inbound_.substr(0, end);
    inbound_.erase(0, end + 2);
    handleAuthLine(line);
  }
}

void LauncherDBusConnection::handleAuthLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string_view command = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  if (command == "DATA") {
    // The bus asks for the identity EXTERNAL authorises: none, that of the
    // socket.
    (void)writeAll("DATA\r\n");
  } else if (command == "OK") {
    // Hello first, then whatever was sent in the meantime; the bus takes
    // messages straight after BEGIN.
    phase_ = Phase::awaitingHello;
    helloSerial_ = nextSerial();
    const LauncherDBusCall hello{.destination = std::string(kLauncherDBusName),
                                 .path = "/org/freedesktop/DBus",
                                 .interface = std::string(kLauncherDBusName),
                                 .member = "Hello"};
    const std::string queued = std::exchange(queued_, {});
    (void)writeAll("BEGIN\r\n" + hello.marshal(helloSerial_) + queued);
  } else if (command == "REJECTED") {
    // The mechanisms the bus takes. A bus that wants EXTERNAL with the uid
    // named (some older servers) gets it once.
    bool offersExternal = false;
    for (std::string_view rest = argument; !rest.empty();) {
      const std::size_t next = rest.find(' ');
      offersExternal = offersExternal || rest.substr(0, next) == "EXTERNAL";
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    if (offersExternal && !hasOfferedUid_) {
      hasOfferedUid_ = true;
      (void)writeAll("AUTH EXTERNAL " + hexOf(std::to_string(::geteuid())) + "\r\n");
    } else if (offersExternal) {
      close("did not accept our credentials");
    } else {
      close("refused us (it takes " + (argument.empty() ? std::string("no mechanism") : std::string(argument)) +
            "; we speak EXTERNAL)");
    }
  } else if (command == "ERROR") {
    // Back to the start: the bus answers CANCEL with its list.
    (void)writeAll("CANCEL\r\n");
  } else {
    close("sent \"" + std::string(line.substr(0, 64)) + "\" while authenticating us");
  }
}

std::optional<LauncherDBusMessage> LauncherDBusConnection::parseOne() {
  while (phase_ == Phase::awaitingHello || phase_ == Phase::ready) {
    if (inbound_.size() < 16) return std::nullopt;
    const auto length = LauncherDBusMessage::lengthFromHeader(std::string_view(inbound_).substr(0, 16));
    if (!length) {
      // Not a message: the stream cannot be followed any further.
      close("sent bytes that are no message");
      return std::nullopt;
    }
    if (*length > kReadMax) {
      // Bytes read ahead of the skim (those of authentication).
      scanned_ = 0;
      skimOversized();
      continue;
    }
    if (inbound_.size() < *length) return std::nullopt;
    auto message = LauncherDBusMessage::parse(std::string_view(inbound_).substr(0, *length));
    inbound_.erase(0, *length);
    scanned_ = scanned_ > *length ? scanned_ - *length : 0;
    if (inbound_.empty() && inbound_.capacity() > 65536) inbound_.shrink_to_fit();
    if (!message) continue;  // one unreadable message, framed correctly: dropped
    if (phase_ == Phase::awaitingHello) {
      // The bus answers Hello before it routes anything to the name it gives.
      const bool isHelloAnswer = message->replySerial == helloSerial_ && message->sender == kLauncherDBusName;
      if (!isHelloAnswer) continue;
      std::string_view name;
      LauncherDBusReader body = message->reader();
      if (message->type != LauncherDBusMessage::Type::methodReturn || !body.readString(name) || name.empty()) {
        close("refused Hello" + (message->errorName.empty() ? std::string() : ": " + message->errorName));
        return std::nullopt;
      }
      uniqueName_ = name;
      phase_ = Phase::ready;
      continue;
    }
    if (message->type == LauncherDBusMessage::Type::methodCall) {
      answer(*message);
      continue;
    }
    return message;
  }
  return std::nullopt;
}

void LauncherDBusConnection::answer(const LauncherDBusMessage& call) {
  if ((call.flags & 0x1) != 0 || call.sender.empty() || !isConnected()) return;
  LauncherDBusWriter body;
  std::string_view error;
  if (call.interface == kPeer || (call.interface.empty() && (call.member == "Ping" || call.member == "GetMachineId"))) {
    if (call.member == "Ping" && call.signature.empty()) {
      // An empty return.
    } else if (call.member == "GetMachineId" && call.signature.empty()) {
      static const std::string id = machineID();
      if (id.empty()) {
        error = "org.freedesktop.DBus.Error.FileNotFound";
        body.string("This machine has no machine id");
      } else {
        body.string(id);
      }
    } else {
      error = "org.freedesktop.DBus.Error.UnknownMethod";
      body.string("No such method of org.freedesktop.DBus.Peer");
    }
  } else {
    error = "org.freedesktop.DBus.Error.UnknownObject";
    body.string("This connection serves no objects");
  }
  (void)writeAll(launcherDBusMarshalReply(call, nextSerial(), body, error));
}

std::optional<LauncherDBusMessage> LauncherDBusConnection::next() {
  if (!received_.empty()) {
    LauncherDBusMessage message = std::move(received_.front());
    received_.pop_front();
    return message;
  }
  if (auto message = parseOne()) return message;
  (void)readAvailable();
  return parseOne();
}

bool LauncherDBusConnection::isAnswerFrom(std::string_view destination, std::string_view owner,
                                          const LauncherDBusMessage& reply) {
  if (reply.type != LauncherDBusMessage::Type::methodReturn && reply.type != LauncherDBusMessage::Type::error) {
    return false;
  }
  if (reply.sender == kLauncherDBusName) {
    // No peer can send under the bus's name: it sets every sender itself.
    return destination == kLauncherDBusName || reply.type == LauncherDBusMessage::Type::error;
  }
  if (destination == kLauncherDBusName || reply.sender.empty()) return false;
  if (destination.starts_with(':')) return reply.sender == destination;
  return !owner.empty() && reply.sender == owner;
}

std::string LauncherDBusConnection::ownerOf(std::string_view name, Clock::time_point deadline) {
  LauncherDBusCall ask{.destination = std::string(kLauncherDBusName),
                       .path = "/org/freedesktop/DBus",
                       .interface = std::string(kLauncherDBusName),
                       .member = "GetNameOwner"};
  ask.body.string(name);
  const auto reply = call(ask, deadline);
  std::string_view owner;
  if (!reply || reply->signature != "s" || !reply->reader().readString(owner)) return {};
  return std::string(owner);
}

std::expected<LauncherDBusMessage, LauncherDBusError> LauncherDBusConnection::call(const LauncherDBusCall& call,
                                                                                   Clock::time_point deadline) {
  const std::uint32_t serial = send(call);
  if (serial == 0) {
    return std::unexpected(LauncherDBusError{std::string(kLauncherDBusDisconnected), "the bus " + failure_});
  }
  // The owner of a well-known destination, asked once a reply needs it.
  std::optional<std::string> owner;
  for (;;) {
    // Everything read so far, then the answer looked for among it: a check
    // of a reply below makes a call of its own, which keeps what it reads.
    while (auto message = parseOne()) received_.push_back(std::move(*message));
    for (auto it = received_.begin(); it != received_.end();) {
      const bool isCandidate = (it->type == LauncherDBusMessage::Type::methodReturn ||
                                it->type == LauncherDBusMessage::Type::error) &&
                               it->replySerial == serial;
      if (!isCandidate) {
        ++it;
        continue;
      }
      LauncherDBusMessage reply = std::move(*it);
      received_.erase(it);
      const bool needsOwner = !call.destination.starts_with(':') && call.destination != kLauncherDBusName &&
                              reply.sender != kLauncherDBusName && !reply.sender.empty();
      if (needsOwner && !owner) owner = ownerOf(call.destination, deadline);
      if (!isAnswerFrom(call.destination, owner.value_or(std::string()), reply)) {
        // A reply from someone else: not ours to believe; the real one may
        // still come.
        it = received_.begin();
        continue;
      }
      if (reply.type == LauncherDBusMessage::Type::methodReturn) return reply;
      LauncherDBusError error{reply.errorName, {}};
      std::string_view text;
      if (LauncherDBusReader body = reply.reader(); body.readString(text)) error.message = text;
      return std::unexpected(std::move(error));
    }
    if (!isConnected()) {
      return std::unexpected(LauncherDBusError{std::string(kLauncherDBusDisconnected), "the bus " + failure_});
    }
    if (!waitFor(fd_.get(), POLLIN, deadline)) {
      return std::unexpected(LauncherDBusError{std::string(kLauncherDBusNoReply), "no answer in time"});
    }
    (void)readAvailable();
  }
}
