#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"

namespace testsupport {

// The real POSIX file manager, with every read and removal the store makes
// through its directories shown to a subclass as it happens: what a test or a
// fuzz target checks of the store's use of the seam. No container is granted
// (the store is opened from a root).
class ObservingFileManager : public UlvoZuvavFileManager {
 public:
  using ReadResult = std::expected<std::string, UlvoZuvavPlatformError>;
  using RemoveResult = std::expected<void, UlvoZuvavPlatformError>;

  std::optional<std::filesystem::path> containerURL(std::string_view) override { return std::nullopt; }
  std::filesystem::path homeDirectoryForCurrentUser() override { return real().homeDirectoryForCurrentUser(); }
  std::expected<void, UlvoZuvavPlatformError> createDirectory(const std::filesystem::path& container,
                                                              const std::filesystem::path& relative) override {
    return real().createDirectory(container, relative);
  }
  std::expected<std::unique_ptr<UlvoZuvavDirectory>, UlvoZuvavPlatformError> openDirectory(
      const std::filesystem::path& container, const std::filesystem::path& relative) override {
    auto opened = real().openDirectory(container, relative);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<Directory>(*this, std::move(*opened));
  }

 protected:
  virtual void didRead(std::string_view /*name*/, std::size_t /*limit*/, const ReadResult& /*result*/) {}
  virtual void didRemove(std::string_view /*name*/, const RemoveResult& /*result*/) {}

 private:
  class Directory final : public UlvoZuvavDirectory {
   public:
    Directory(ObservingFileManager& owner, std::unique_ptr<UlvoZuvavDirectory> real)
        : owner_(owner), real_(std::move(real)) {}
    const std::filesystem::path& url() const override { return real_->url(); }
    std::expected<std::vector<std::string>, UlvoZuvavPlatformError> contents() override { return real_->contents(); }
    ReadResult readRegularFile(std::string_view name, std::size_t limit) override {
      auto result = real_->readRegularFile(name, limit);
      owner_.didRead(name, limit, result);
      return result;
    }
    std::expected<void, UlvoZuvavPlatformError> writeAtomically(std::string_view name, std::string_view data,
                                                                bool durable) override {
      return real_->writeAtomically(name, data, durable);
    }
    RemoveResult removeItem(std::string_view name) override {
      auto result = real_->removeItem(name);
      owner_.didRemove(name, result);
      return result;
    }

   private:
    ObservingFileManager& owner_;
    std::unique_ptr<UlvoZuvavDirectory> real_;
  };

  static UlvoZuvavFileManager& real() { return UlvoZuvavFileManager::defaultManager(); }
};

}  // namespace testsupport
