#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linux/LauncherDBusWire.hpp"
#include "linux/LauncherPosix.hpp"

// The launcher's client of a message bus, over a Unix socket: method calls
// out; returns, errors and signals in. Small on purpose: a general D-Bus
// library and the libraries it needs cost an idle process far more private
// memory (their relocated data, dirtied at load) than the few calls the
// launcher makes. The bytes themselves are LauncherDBusWire's.
//
// What it leaves out: file descriptors in messages (never negotiated, so the
// bus passes none), serving objects (a call to us gets an error, but for
// org.freedesktop.DBus.Peer, which every client answers), authentication
// other than EXTERNAL, transports other than Unix sockets.
//
// Nothing here waits unless asked to with a deadline: connect() only connects
// the socket and sends the first line; authentication and Hello go on as the
// bus answers, each time the socket is read (next()). A write the bus does not
// take at once means it stopped reading us: the connection is given up
// rather than waited on. open() and call() are the waiting forms, for a
// thread that may wait and, on the main loop, only before it runs.

inline constexpr std::string_view kLauncherDBusName = "org.freedesktop.DBus";

class LauncherDBusConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // $DBUS_SESSION_BUS_ADDRESS, else the user bus at $XDG_RUNTIME_DIR/bus;
  // empty when neither is set.
  static std::string sessionBusAddress();

  // Connects to the first address in `address` (';'-separated, unix:path=
  // or unix:abstract=) whose socket accepts, and starts authenticating.
  // Never waits; fails only when no socket accepts.
  static std::expected<std::unique_ptr<LauncherDBusConnection>, std::string> connect(std::string_view address);
  // connect(), then waits until the bus has accepted us and answered Hello,
  // all by `deadline`.
  static std::expected<std::unique_ptr<LauncherDBusConnection>, std::string> open(std::string_view address,
                                                                                 Clock::time_point deadline);
  static std::expected<std::unique_ptr<LauncherDBusConnection>, std::string> open(
      std::string_view address, std::chrono::milliseconds timeout) {
    return open(address, Clock::now() + timeout);
  }

  ~LauncherDBusConnection();
  LauncherDBusConnection(const LauncherDBusConnection&) = delete;
  LauncherDBusConnection& operator=(const LauncherDBusConnection&) = delete;

  int fd() const { return fd_.get(); }
  // Our unique name; empty until the bus answered Hello.
  const std::string& uniqueName() const { return uniqueName_; }
  // Authenticated and named: messages flow.
  bool isReady() const { return phase_ == Phase::ready; }
  // False once the bus closed the connection or refused us, a write failed,
  // or it sent bytes that are no message; failure() then says which.
  bool isConnected() const { return phase_ != Phase::closed; }
  const std::string& failure() const { return failure_; }

  // Sends the call (before the connection is ready: once it is); its serial,
  // or 0 when the connection is gone.
  std::uint32_t send(const LauncherDBusCall& call);
  // Sends the call and waits for its answer until `deadline`; messages that
  // arrive in the meantime are kept, in order, for next(). Only an answer
  // from the connection the call went to counts (see isAnswerFrom): any
  // other peer can send us a reply with a guessed serial, and a bus delivers
  // it.
  std::expected<LauncherDBusMessage, LauncherDBusError> call(const LauncherDBusCall& call, Clock::time_point deadline);
  std::expected<LauncherDBusMessage, LauncherDBusError> call(const LauncherDBusCall& call,
                                                             std::chrono::microseconds timeout) {
    return this->call(call, Clock::now() + timeout);
  }
  // The unique name owning `name` now, asked of the bus by `deadline`; empty
  // when none owns it or the bus did not say.
  std::string ownerOf(std::string_view name, Clock::time_point deadline);

  // Whether `reply` can be the answer of the peer a call to `destination`
  // went to, given `owner`, the unique name owning `destination` when it is a
  // well-known name: the bus answers for itself, and with an error for a
  // peer that is not there or did not answer; a unique name answers for
  // itself; a well-known name through its owner.
  static bool isAnswerFrom(std::string_view destination, std::string_view owner, const LauncherDBusMessage& reply);

  // The next message received, reading what the socket holds (and carrying
  // on authentication while not ready); none when no whole message is there
  // yet.
  std::optional<LauncherDBusMessage> next();
  // Whether bytes or messages are held, read from the socket already, that
  // the descriptor will not announce again.
  bool hasPending() const { return !received_.empty() || (isReady() && inbound_.size() >= 16); }

 private:
  enum class Phase { authenticating, awaitingHello, ready, closed };

  explicit LauncherDBusConnection(LauncherFd fd) : fd_(std::move(fd)) {}
  void close(std::string why);
  // Writes without waiting; a bus that does not take it all is given up.
  bool writeAll(std::string_view bytes);
  // Reads what is there; false when the connection ended.
  bool readAvailable();
  // Handles the authentication lines read so far.
  void authenticate();
  // Passes over every message in what was read that is larger than the
  // launcher takes, so that it is never held whole.
  void skimOversized();
  void handleAuthLine(std::string_view line);
  std::optional<LauncherDBusMessage> parseOne();
  // A method call made to us: Peer is answered, anything else refused.
  void answer(const LauncherDBusMessage& call);
  std::uint32_t nextSerial();

  LauncherFd fd_;
  Phase phase_ = Phase::authenticating;
  std::string failure_;
  bool hasOfferedUid_ = false;
  std::uint32_t lastSerial_ = 0;
  std::uint32_t helloSerial_ = 0;
  std::string uniqueName_;
  std::string inbound_;
  // Bytes of an oversized message still to be passed over unread.
  std::size_t discarding_ = 0;
  // How far inbound_ is known to hold whole messages of a size taken.
  std::size_t scanned_ = 0;
  // Messages sent before authentication ended, sent after Hello.
  std::string queued_;
  std::deque<LauncherDBusMessage> received_;
};
