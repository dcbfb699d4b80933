#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"

#include <utility>

#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"

namespace UlvoZuvavDarwinSignal {

void post() { post(UlvoZuvavNotificationCenter::darwinNotifyCenter()); }

void post(UlvoZuvavNotificationCenter& center) { center.postNotification(UlvoZuvavControlConstants::signalName); }

}  // namespace UlvoZuvavDarwinSignal

std::shared_ptr<UlvoZuvavDarwinObserver> UlvoZuvavDarwinObserver::make(Handler handler) {
  return make(std::move(handler), UlvoZuvavNotificationCenter::darwinNotifyCenter(), UlvoZuvavMainActor::shared());
}

std::shared_ptr<UlvoZuvavDarwinObserver> UlvoZuvavDarwinObserver::make(Handler handler,
                                                                       UlvoZuvavNotificationCenter& center,
                                                                       UlvoZuvavMainActor& mainActor) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<UlvoZuvavDarwinObserver>(new UlvoZuvavDarwinObserver(std::move(handler), center, mainActor));
}

UlvoZuvavDarwinObserver::UlvoZuvavDarwinObserver(Handler handler, UlvoZuvavNotificationCenter& center,
                                                 UlvoZuvavMainActor& mainActor)
    : handler_(std::move(handler)), center_(center), mainActor_(mainActor) {}

UlvoZuvavDarwinObserver::~UlvoZuvavDarwinObserver() {
  // Waits for a callback in progress; from here on none can take a reference.
  stop();
  handler_ = nullptr;
}

void UlvoZuvavDarwinObserver::start() {
  if (isObserving_) return;
  isObserving_ = true;
  center_.addObserver(this, &UlvoZuvavDarwinObserver::notificationCallback, UlvoZuvavControlConstants::signalName);
}

void UlvoZuvavDarwinObserver::stop() {
  if (!isObserving_) return;
  isObserving_ = false;
  center_.removeObserver(this, UlvoZuvavControlConstants::signalName);
}

void UlvoZuvavDarwinObserver::notificationCallback(UlvoZuvavNotificationCenter* /*center*/, void* observer,
                                                   std::string_view /*name*/) {
  if (observer == nullptr) return;
  // The registration holds only the address. Null here means the observer's
  // destructor has begun and is waiting in removeObserver for this callback
  // to return: it must get nothing.
  std::shared_ptr<UlvoZuvavDarwinObserver> self = static_cast<UlvoZuvavDarwinObserver*>(observer)->weak_from_this().lock();
  if (!self) return;
  // One task per callback, never merged: each holds the observer alive until
  // its handler call has run, even past stop() or the owner's last reference.
  UlvoZuvavMainActor& mainActor = self->mainActor_;
  mainActor.post([self = std::move(self)] {
    if (self->handler_) self->handler_();
  });
}
