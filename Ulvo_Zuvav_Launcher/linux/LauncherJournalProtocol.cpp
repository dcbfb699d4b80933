#include "linux/LauncherJournalProtocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "linux/LauncherPosix.hpp"

namespace {

// connect(2) that sees an interruption through: the connection goes on in
// the background, and its outcome is read once the socket is writable.
LauncherSystemResult<void> connectTo(int fd, const LauncherSocketAddress& address) {
  constexpr const char* kStep = "connect to the journal";
  if (::connect(fd, address.get(), address.length) == 0) return {};
  if (errno != EINTR) return std::unexpected(LauncherSystemError::fromErrno(kStep));
  pollfd entry{fd, POLLOUT, 0};
  const int n = launcherRetryAfterSignal([&] { return ::poll(&entry, 1, -1); });
  int error = 0;
  socklen_t size = sizeof error;
  if (n != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return std::unexpected(LauncherSystemError{kStep, EIO});
  }
  if (error != 0) return std::unexpected(LauncherSystemError{kStep, error});
  return {};
}

// Writes all of `bytes` through `write` (a write that takes nothing counts
// as EIO).
template <typename Write>
LauncherSystemResult<void> writeAll(std::string_view step, std::string_view bytes, const Write& write) {
  while (!bytes.empty()) {
    const ssize_t n = launcherRetryAfterSignal([&] { return write(bytes); });
    if (n <= 0) return std::unexpected(LauncherSystemError{step, n == 0 ? EIO : errno});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool launcherJournalFieldNameIsValid(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string launcherJournalDatagram(const std::vector<std::string>& fields) {
  std::string datagram;
  for (const std::string& field : fields) {
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) return {};
    const std::string_view name(field.data(), equals);
    if (!launcherJournalFieldNameIsValid(name)) return {};
    const std::string_view value = std::string_view(field).substr(equals + 1);
    if (value.find('\n') == std::string_view::npos) {
      datagram += field;
    } else {
      datagram += name;
      datagram += '\n';
      std::uint64_t length = value.size();
      for (int i = 0; i < 8; ++i) {
        datagram += static_cast<char>(length & 0xff);
        length >>= 8;
      }
      datagram += value;
    }
    datagram += '\n';
  }
  return datagram;
}

namespace {

// The process's one socket for entries: unconnected, so an entry sent by
// path still arrives after the journal has restarted, and sending needs no
// descriptor of its own per entry. Its send buffer is raised as journald's
// own clients raise it, so that entries of a few hundred kilobytes still go
// as one datagram where the kernel allows.
int entrySocket() {
  static const int fd = [] {
    const int created = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (created >= 0) {
      const int size = 8 * 1024 * 1024;
      (void)::setsockopt(created, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return created;
  }();
  return fd;
}

// An entry too large for a datagram, as journald takes it: the bytes in a
// sealed memory file, whose descriptor alone is sent. The seals are what let
// journald read it without copying, certain that it no longer changes.
LauncherSystemResult<void> sendThroughMemoryFile(int socket, const LauncherSocketAddress& address,
                                                 std::string_view datagram) {
  LauncherFd file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(LauncherSystemError::fromErrno("create the entry's memory file"));
  if (auto written = writeAll("write the entry's memory file", datagram,
                              [&](std::string_view rest) { return ::write(file.get(), rest.data(), rest.size()); });
      !written) {
    return written;
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(LauncherSystemError::fromErrno("seal the entry's memory file"));
  }

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address.address);
  message.msg_namelen = address.length;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  if (launcherRetryAfterSignal([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) < 0) {
    return std::unexpected(LauncherSystemError::fromErrno("send the entry's memory file"));
  }
  return {};
}

}  // namespace

LauncherSystemResult<void> launcherSendJournalEntry(const std::vector<std::string>& fields, const char* socketPath) {
  const std::string datagram = launcherJournalDatagram(fields);
  if (datagram.empty()) return std::unexpected(LauncherSystemError{"compose the entry", EINVAL});
  const auto address = LauncherSocketAddress::path(socketPath);
  if (!address) return std::unexpected(LauncherSystemError{"address the journal", EINVAL});
  const int socket = entrySocket();
  if (socket < 0) return std::unexpected(LauncherSystemError{"open the entry socket", EMFILE});
  const ssize_t n = launcherRetryAfterSignal([&] {
    return ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, address->get(), address->length);
  });
  // A datagram is sent whole or not at all; one too large for the socket
  // goes through a memory file instead.
  if (n < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) return sendThroughMemoryFile(socket, *address, datagram);
  if (n < 0) return std::unexpected(LauncherSystemError::fromErrno("send the entry"));
  return {};
}

std::string launcherJournalStreamHeader(std::string_view identifier, int priority) {
  std::string header(identifier);
  header += "\n\n";  // and no unit id
  header += std::to_string(priority);
  header += '\n';
  // No level prefix ("<3>" at the start of a line is text), and not
  // forwarded to syslog, kmsg or the console.
  header += "0\n0\n0\n0\n";
  return header;
}

LauncherSystemResult<LauncherFd> launcherOpenJournalStream(std::string_view identifier, int priority,
                                                           const char* socketPath) {
  const auto address = LauncherSocketAddress::path(socketPath);
  if (!address) return std::unexpected(LauncherSystemError{"address the journal", EINVAL});
  LauncherFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(LauncherSystemError::fromErrno("open a stream socket"));
  if (auto connected = connectTo(socket.get(), *address); !connected) return std::unexpected(connected.error());
  if (::shutdown(socket.get(), SHUT_RD) != 0) {
    return std::unexpected(LauncherSystemError::fromErrno("close the stream for reading"));
  }
  // Room for bursts of output while the journal is busy, as journald's own
  // clients ask for; the kernel caps it at its maximum.
  const int bufferSize = 8 * 1024 * 1024;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  const int fd = socket.get();
  if (auto sent = writeAll("send the stream's header", launcherJournalStreamHeader(identifier, priority),
                           [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
      !sent) {
    return std::unexpected(sent.error());
  }
  return socket;
}
