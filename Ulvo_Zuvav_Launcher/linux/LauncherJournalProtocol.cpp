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

namespace {

// A socket address for `path`; none when the path does not fit.
std::optional<sockaddr_un> unixAddress(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path, length);
  return address;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// connect(2) that sees an interruption through: the connection goes on in
// the background, and its outcome is read once the socket is writable.
int connectTo(int fd, const sockaddr_un& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINTR) return -errno;
  pollfd entry{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&entry, 1, -1);
  } while (n == -1 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  if (n != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -EIO;
  return -error;
}

int sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? -EIO : -errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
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
int sendThroughMemoryFile(int socket, const sockaddr_un& address, std::string_view datagram) {
  Socket file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0) return -errno;
  for (std::string_view rest = datagram; !rest.empty();) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? -EIO : -errno;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return -errno;

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address);
  message.msg_namelen = sizeof address;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.get();
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n == -1 && errno == EINTR);
  return n < 0 ? -errno : 0;
}

}  // namespace

int launcherSendJournalEntry(const std::vector<std::string>& fields, const char* socketPath) {
  const std::string datagram = launcherJournalDatagram(fields);
  if (datagram.empty()) return -EINVAL;
  const std::optional<sockaddr_un> address = unixAddress(socketPath);
  if (!address) return -EINVAL;
  const int socket = entrySocket();
  if (socket < 0) return -EMFILE;
  ssize_t n;
  do {
    n = ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address),
                 sizeof *address);
  } while (n == -1 && errno == EINTR);
  // A datagram is sent whole or not at all; one too large for the socket
  // goes through a memory file instead.
  if (n < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) return sendThroughMemoryFile(socket, *address, datagram);
  return n < 0 ? -errno : 0;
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

int launcherOpenJournalStream(std::string_view identifier, int priority, const char* socketPath) {
  const std::optional<sockaddr_un> address = unixAddress(socketPath);
  if (!address) return -EINVAL;
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return -errno;
  if (int r = connectTo(socket.get(), *address); r < 0) return r;
  if (::shutdown(socket.get(), SHUT_RD) != 0) return -errno;
  // Room for bursts of output while the journal is busy, as journald's own
  // clients ask for; the kernel caps it at its maximum.
  const int bufferSize = 8 * 1024 * 1024;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  if (int r = sendAll(socket.get(), launcherJournalStreamHeader(identifier, priority)); r < 0) return r;
  return socket.release();
}
