#pragma once

// Small fixtures shared by the control library's tests: a real temporary
// directory, and a file manager that forwards to the real one but can be told
// to fail one operation, to reach failure paths the real file system will not
// produce on demand.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A private copy of the built bundle at <directory>/Applications/Ulvo Zuvav.app
// whose identifier is the built one plus `suffix`: the running check goes by
// identifier, so copies side by side (parallel tests, benchmark runs) never
// take each other's main application for their own. Empty when the manifest
// names no identifier to extend.
inline std::filesystem::path copyBundleUnderOwnIdentifier(const std::filesystem::path& built,
                                                          const std::filesystem::path& directory,
                                                          const std::string& suffix) {
  const auto bundle = directory / "Applications" / "Ulvo Zuvav.app";
  std::filesystem::create_directories(bundle.parent_path());
  std::filesystem::copy(built, bundle, std::filesystem::copy_options::recursive);
  const auto manifest = bundle / "Contents/Info.desktop";
  std::string text = readFile(manifest);
  const std::string key = "X-Bundle-Identifier=com.tarnwheel.ulvo.zuvav";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  text.replace(at, key.size(), key + suffix);
  writeFile(manifest, text);
  return bundle;
}

inline std::vector<std::string> entryNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Forwards to the real file manager, with hooks that may answer instead.
// The hooks see whole paths: the directory's, or the directory's joined with
// an entry's name.
class FaultyFileManager : public UlvoZuvavFileManager {
 public:
  using Error = UlvoZuvavPlatformError;
  using Path = std::filesystem::path;
  static Error error(std::errc code, const char* operation = "test") {
    return Error{std::make_error_code(code), operation, ""};
  }

  std::function<std::optional<Path>(std::string_view)> onContainer;
  std::function<std::optional<Error>(const Path&)> failCreate;
  std::function<std::optional<Error>(const Path&)> failOpen;
  std::function<std::optional<Error>(const Path&)> failList;
  std::function<std::optional<Error>(const Path&)> failRead;
  std::function<std::optional<Error>(const Path&)> failWrite;
  std::function<std::optional<Error>(const Path&)> failRemove;
  std::function<void(const Path&)> beforeRead;
  int openCalls = 0;
  int listCalls = 0;
  int readCalls = 0;
  int writeCalls = 0;
  std::vector<Path> removed;
  Path home = "/home/tester";

  std::optional<Path> containerURL(std::string_view id) override {
    return onContainer ? onContainer(id) : std::nullopt;
  }
  Path homeDirectoryForCurrentUser() override { return home; }
  std::expected<void, Error> createDirectory(const Path& container, const Path& relative) override {
    if (failCreate) {
      if (auto e = failCreate(container / relative)) return std::unexpected(*e);
    }
    return real().createDirectory(container, relative);
  }
  std::expected<std::unique_ptr<UlvoZuvavDirectory>, Error> openDirectory(const Path& container,
                                                                         const Path& relative) override {
    ++openCalls;
    if (failOpen) {
      if (auto e = failOpen(container / relative)) return std::unexpected(*e);
    }
    auto opened = real().openDirectory(container, relative);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<Directory>(*this, std::move(*opened));
  }

 private:
  class Directory final : public UlvoZuvavDirectory {
   public:
    Directory(FaultyFileManager& owner, std::unique_ptr<UlvoZuvavDirectory> real)
        : owner_(owner), real_(std::move(real)) {}
    const Path& url() const override { return real_->url(); }
    std::expected<std::vector<std::string>, Error> contents() override {
      ++owner_.listCalls;
      if (owner_.failList) {
        if (auto e = owner_.failList(url())) return std::unexpected(*e);
      }
      return real_->contents();
    }
    std::expected<std::string, Error> readRegularFile(std::string_view name, std::size_t limit) override {
      ++owner_.readCalls;
      if (owner_.beforeRead) owner_.beforeRead(url() / name);
      if (owner_.failRead) {
        if (auto e = owner_.failRead(url() / name)) return std::unexpected(*e);
      }
      return real_->readRegularFile(name, limit);
    }
    std::expected<void, Error> writeAtomically(std::string_view name, std::string_view data, bool durable) override {
      ++owner_.writeCalls;
      if (owner_.failWrite) {
        if (auto e = owner_.failWrite(url() / name)) return std::unexpected(*e);
      }
      return real_->writeAtomically(name, data, durable);
    }
    std::expected<void, Error> removeItem(std::string_view name) override {
      if (owner_.failRemove) {
        if (auto e = owner_.failRemove(url() / name)) return std::unexpected(*e);
      }
      auto result = real_->removeItem(name);
      if (result) owner_.removed.push_back(url() / name);
      return result;
    }

   private:
    FaultyFileManager& owner_;
    std::unique_ptr<UlvoZuvavDirectory> real_;
  };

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
