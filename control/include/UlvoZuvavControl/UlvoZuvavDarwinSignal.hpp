#pragma once

#include <functional>
#include <memory>

class UlvoZuvavMainActor;
class UlvoZuvavNotificationCenter;

// Posts the control-changed signal (signalName). Callable from any thread;
// cannot fail.
namespace UlvoZuvavDarwinSignal {
void post();
void post(UlvoZuvavNotificationCenter& center);
}  // namespace UlvoZuvavDarwinSignal

// Runs `handler` on the main actor once for every control-changed
// notification received while observing. Always held by shared_ptr: a
// notification's task keeps the observer alive until its handler call has
// run, even after stop() or after the owner let go. The center and the main
// actor must outlive the observer and its pending tasks; the process's own
// never end.
class UlvoZuvavDarwinObserver : public std::enable_shared_from_this<UlvoZuvavDarwinObserver> {
 public:
  using Handler = std::function<void()>;

  static std::shared_ptr<UlvoZuvavDarwinObserver> make(Handler handler);
  static std::shared_ptr<UlvoZuvavDarwinObserver> make(Handler handler, UlvoZuvavNotificationCenter& center,
                                                       UlvoZuvavMainActor& mainActor);

  // Ends observing, then releases the handler.
  ~UlvoZuvavDarwinObserver();

  UlvoZuvavDarwinObserver(const UlvoZuvavDarwinObserver&) = delete;
  UlvoZuvavDarwinObserver& operator=(const UlvoZuvavDarwinObserver&) = delete;

  // Both idempotent; call on one thread (the launcher's main thread).
  void start();
  void stop();

 private:
  UlvoZuvavDarwinObserver(Handler handler, UlvoZuvavNotificationCenter& center, UlvoZuvavMainActor& mainActor);
  static void notificationCallback(UlvoZuvavNotificationCenter* center, void* observer,
                                   std::string_view name);

  Handler handler_;
  bool isObserving_ = false;
  UlvoZuvavNotificationCenter& center_;
  UlvoZuvavMainActor& mainActor_;
};
