#pragma once

// Small fixtures shared by the control library's tests: a real temporary
// directory, and a file manager that forwards to the real one but can be told
// to fail one operation, to reach failure paths the real file system will not
// produce on demand.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "UlvoZuvavControl/UlvoZuvavControl.hpp"

namespace testsupport {

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ulvo-zuvav-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    // Undo chmod 000 on children so removal can proceed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> entryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Forwards to the real file manager, with hooks that may answer instead.
class FaultyFileManager : public UlvoZuvavFileManager {
 public:
  using Error = UlvoZuvavPlatformError;
  static Error error(std::errc code, const char* operation = "test") {
    return Error{std::make_error_code(code), operation, ""};
  }

  std::function<std::optional<std::filesystem::path>(std::string_view)> onContainer;
  std::function<std::optional<Error>(const std::filesystem::path&)> failCreate;
  std::function<std::optional<Error>(const std::filesystem::path&)> failList;
  std::function<std::optional<Error>(const std::filesystem::path&)> failRead;
  std::function<std::optional<Error>(const std::filesystem::path&)> failWrite;
  std::function<std::optional<Error>(const std::filesystem::path&)> failRemove;
  std::function<void(const std::filesystem::path&)> beforeRead;
  int listCalls = 0;
  int readCalls = 0;
  int writeCalls = 0;
  std::vector<std::filesystem::path> removed;
  std::filesystem::path home = "/home/tester";

  std::optional<std::filesystem::path> containerURL(std::string_view id) override {
    return onContainer ? onContainer(id) : std::nullopt;
  }
  std::filesystem::path homeDirectoryForCurrentUser() override { return home; }
  std::expected<void, Error> createDirectory(const std::filesystem::path& url) override {
    if (failCreate) {
      if (auto e = failCreate(url)) return std::unexpected(*e);
    }
    return real().createDirectory(url);
  }
  std::expected<std::vector<std::string>, Error> contentsOfDirectory(const std::filesystem::path& url) override {
    ++listCalls;
    if (failList) {
      if (auto e = failList(url)) return std::unexpected(*e);
    }
    return real().contentsOfDirectory(url);
  }
  std::expected<std::string, Error> readRegularFile(const std::filesystem::path& url, std::size_t limit) override {
    ++readCalls;
    if (beforeRead) beforeRead(url);
    if (failRead) {
      if (auto e = failRead(url)) return std::unexpected(*e);
    }
    return real().readRegularFile(url, limit);
  }
  std::expected<void, Error> writeAtomically(const std::filesystem::path& url, std::string_view data,
                                             bool durable) override {
    ++writeCalls;
    if (failWrite) {
      if (auto e = failWrite(url)) return std::unexpected(*e);
    }
    return real().writeAtomically(url, data, durable);
  }
  std::expected<void, Error> removeItem(const std::filesystem::path& url) override {
    if (failRemove) {
      if (auto e = failRemove(url)) return std::unexpected(*e);
    }
    auto result = real().removeItem(url);
    if (result) removed.push_back(url);
    return result;
  }

 private:
  static UlvoZuvavFileManager& real() { return UlvoZuvavFileManager::defaultManager(); }
};

class FixedClock : public UlvoZuvavClock {
 public:
  explicit FixedClock(double seconds) : seconds_(seconds) {}
  double secondsSince1970() override { return seconds_; }
  void set(double seconds) { seconds_ = seconds; }

 private:
  double seconds_;
};

inline UlvoZuvavUUID uuid(std::string_view text) { return *UlvoZuvavUUID::fromString(text); }

}  // namespace testsupport
