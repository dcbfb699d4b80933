#include "linux/LauncherTrustedPath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/LauncherPosix.hpp"

namespace fs = std::filesystem;

namespace {

// Above this many links the kernel gives up too (ELOOP).
constexpr int kLinkLimit = 40;

bool isTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with a directory or file `path` with status `st`.
std::optional<std::string> problemWith(const std::string& path, const struct stat& st) {
  if (!isTrustedOwner(st.st_uid)) {
    return path + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor this user";
  }
  const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (writableByOthers && !sticky) {
    return path + " can be written by users other than root and this one (mode " + octal(st.st_mode) + ")";
  }
  return std::nullopt;
}

class Directory {
 public:
  Directory(LauncherFd fd, std::string path, bool sticky)
      : fd_(std::move(fd)), path_(std::move(path)), sticky_(sticky) {}
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Writable by others (a sticky directory, or it would not have been
  // entered): only entries of trusted owners may be taken from it.
  bool sticky() const { return sticky_; }
  std::string child(std::string_view name) const {
    return path_ == "/" ? "/" + std::string(name) : path_ + "/" + std::string(name);
  }

 private:
  LauncherFd fd_;
  std::string path_;
  bool sticky_;
};

// The components of `path`, last first, so that the next one is back().
void pushComponents(std::vector<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

// Opens a directory as an O_PATH descriptor and checks it; `problem` is set
// when it may not be trusted.
std::optional<Directory> enter(int parent, const char* name, std::string path, std::optional<std::string>& problem) {
  LauncherFd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  problem = problemWith(path, st);
  return Directory(std::move(fd), std::move(path), (st.st_mode & (S_IWGRP | S_IWOTH)) != 0);
}

}  // namespace

std::optional<std::string> launcherWhoElseCanReplace(const fs::path& executable) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(executable, ec);
  if (ec) return std::nullopt;

  std::optional<std::string> problem;
  std::vector<Directory> entered;
  auto root = enter(AT_FDCWD, "/", "/", problem);
  if (problem) return problem;
  if (!root) return std::nullopt;
  entered.push_back(std::move(*root));

  std::vector<std::string> pending;
  pushComponents(pending, absolute);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Its parent was checked on the way down.
      if (entered.size() > 1) entered.pop_back();
      continue;
    }
    const Directory& here = entered.back();
    struct stat st {};
    if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const std::string path = here.child(name);
    if (here.sticky() && !isTrustedOwner(st.st_uid)) {
      return path + " belongs to uid " + std::to_string(st.st_uid) + ", neither root nor this user";
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kLinkLimit) return std::nullopt;
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(here.fd(), name.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
      const fs::path link(std::string(target, static_cast<std::size_t>(n)));
      if (link.is_absolute()) entered.erase(entered.begin() + 1, entered.end());
      pushComponents(pending, link);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto next = enter(here.fd(), name.c_str(), path, problem);
      if (problem) return problem;
      if (!next) return std::nullopt;
      entered.push_back(std::move(*next));
      continue;
    }
    // Anything but a directory ends the way; one with more to follow is no
    // way at all (ENOTDIR).
    if (!pending.empty()) return std::nullopt;
    return problemWith(path, st);
  }
  return std::nullopt;
}
