#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>

// A private X server for one test: Xvfb on a display number it picks itself
// (-displayfd), so tests running side by side never collide.
//
//   auto xvfb = Xvfb::start();
//   ASSERT_TRUE(xvfb) << xvfb.error();
//   Display* display = XOpenDisplay(xvfb->displayName().c_str());
//
// The server is started by the calling thread, which must outlive it: if that
// thread (or the whole test process) dies first, the server is terminated too.
// Its output is discarded.
class Xvfb {
 public:
  // Returns once the server accepts connections, or the reason it did not
  // (the wait is a safety net for a server that hangs, not a measurement).
  [[nodiscard]] static std::expected<Xvfb, std::string> start(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&& other) noexcept;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // stop().
  ~Xvfb();

  // ":N", for XOpenDisplay or the DISPLAY variable of a child process.
  const std::string& displayName() const { return displayName_; }

  // Terminates the server and reaps it; its clients see their connections
  // break. Idempotent.
  void stop();

 private:
  Xvfb(pid_t pid, std::string displayName) : pid_(pid), displayName_(std::move(displayName)) {}

  pid_t pid_ = -1;
  std::string displayName_;
};
