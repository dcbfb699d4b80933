#include "UlvoZuvavLauncher.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

// --- launcherLogger ------------------------------------------------------------

void LauncherLogger::log(LauncherLogLevel level, std::string_view message) const {
  if (auto* sink = sink_.load(std::memory_order_acquire)) sink->write(level, subsystem, category, message);
}

LauncherLogger& launcherLogger() {
  // A function-local static: initialised once, thread-safely, on first use.
  static LauncherLogger logger;
  return logger;
}

// --- LauncherHotKey --------------------------------------------------------------

std::shared_ptr<LauncherHotKey> LauncherHotKey::make(LauncherHotKeyService& service, UlvoZuvavMainActor& mainActor,
                                                     std::function<void()> handler) {
  return std::shared_ptr<LauncherHotKey>(new LauncherHotKey(service, mainActor, std::move(handler)));
}

LauncherHotKeyService::Events LauncherHotKey::events() {
  // The back end holds the wrapper weakly: a wrapper that is gone hears
  // nothing, and a press already posted keeps its own reference.
  LauncherHotKeyService::Events events;
  events.pressed = [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      auto& mainActor = self->mainActor_;
      mainActor.post([self = std::move(self)] { self->handler_(); });
    }
  };
  events.bindingChanged = [weak = weak_from_this()](const LauncherHotKeyBinding& binding) {
    if (auto self = weak.lock()) self->bindingChanged(binding);
  };
  events.connectionLost = [weak = weak_from_this()](const std::string& reason) {
    if (auto self = weak.lock()) self->connectionLost(reason);
  };
  return events;
}

void LauncherHotKey::connectionLost(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  state_ = State::none;
  tellBindingObserver({false, {}, reason});
  // The cause first, in the back end's words; whatever the wrapper logs
  // after it (a start that failed) follows from it.
  launcherLogger().error(reason + "; exiting so that the service restarts the launcher");
  // Never inside the back end's own call (a start, a bind): the owner ends
  // the process from a task of its own.
  if (connectionLostHandler_) {
    mainActor_.post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->connectionLostHandler_) self->connectionLostHandler_();
    });
  }
}

void LauncherHotKey::registerChord(UlvoZuvavShortcutChord chord) {
  // A shortcut that cannot be released stays in force; binding on top of it
  // would leave two.
  if (!unregister()) return;
  if (!started_) {
    if (!service_.start(events())) {
      launcherLogger().error("Carbon event-handler installation failed");
      return;
    }
    started_ = true;
  }
  binding_ = true;
  bindProblem_.clear();
  const LauncherBindResult result = service_.bind(chord);
  binding_ = false;
  switch (result) {
    case LauncherBindResult::bound:
      state_ = State::bound;
      // The record first: whoever reads the line may look at it.
      tellBindingObserver({true, std::string(triggerText(chord)), {}});
      launcherLogger().notice("Global shortcut registered");
      return;
    case LauncherBindResult::pending:
      // The answer, and its log line, come through bindingChanged.
      state_ = State::pending;
      return;
    case LauncherBindResult::failed:
      state_ = State::none;
      tellBindingObserver({false, {}, bindProblem_});
      launcherLogger().error("Global shortcut registration failed");
      // Why, and what the user can do, when the back end knows.
      if (!bindProblem_.empty()) launcherLogger().error(bindProblem_);
      return;
  }
}

std::string_view LauncherHotKey::triggerText(UlvoZuvavShortcutChord chord) {
  switch (chord) {
    case UlvoZuvavShortcutChord::optionCommandSpace:
      return "Super+Alt+Space";
    case UlvoZuvavShortcutChord::shiftCommandSpace:
      break;
  }
  return "Super+Shift+Space";
}

bool LauncherHotKey::unregister() {
  if (state_ == State::none) return true;
  if (!service_.release()) {
    launcherLogger().error("Global shortcut release failed");
    return false;
  }
  state_ = State::none;
  tellBindingObserver({});
  return true;
}

void LauncherHotKey::bindingChanged(const LauncherHotKeyBinding& binding) {
  if (binding_) {
    // Said by a back end on its way to answering `failed`: the answer logs it.
    if (!binding.isBound) bindProblem_ = binding.problem;
    return;
  }
  const State before = state_;
  tellBindingObserver(binding);
  if (!binding.isBound) {
    state_ = State::none;
    if (before == State::pending) {
      launcherLogger().error("Global shortcut registration failed");
    } else if (before == State::bound) {
      launcherLogger().error("Global shortcut is no longer bound");
    }
    if (before != State::none && !binding.problem.empty()) launcherLogger().error(binding.problem);
    return;
  }
  state_ = State::bound;
  if (before != State::bound) launcherLogger().notice("Global shortcut registered");
  // Only a back end that asked the desktop reports a binding after the fact;
  // one that grabs keys itself answers bind() at once. So an empty trigger
  // here means the desktop bound the shortcut without a key for it yet.
  if (binding.trigger.empty()) {
    launcherLogger().notice("Global shortcut has no trigger yet; assign one in the desktop's keyboard settings");
  } else {
    launcherLogger().notice("Global shortcut bound by the desktop as " + binding.trigger);
  }
}

// --- LauncherDelegate ------------------------------------------------------------

namespace {

using Kind = UlvoZuvavControlMessage::Kind;
using Direction = UlvoZuvavControlDirection;

// The launcher's file manager, passed through, remembering the first store
// directory it could not open for the operation it serves. A drain reads a
// directory that fails its check as an empty queue; this says which one
// failed, and why, without checking the same directories again.
class FailureRecordingFileManager final : public UlvoZuvavFileManager {
 public:
  explicit FailureRecordingFileManager(UlvoZuvavFileManager& base) : base_(base) {}

  std::optional<std::filesystem::path> containerURL(std::string_view appGroupIdentifier) override {
    return base_.containerURL(appGroupIdentifier);
  }
  std::filesystem::path homeDirectoryForCurrentUser() override { return base_.homeDirectoryForCurrentUser(); }
  std::expected<void, UlvoZuvavPlatformError> createDirectory(const std::filesystem::path& container,
                                                              const std::filesystem::path& relative) override {
    return base_.createDirectory(container, relative);
  }
  std::expected<std::unique_ptr<UlvoZuvavDirectory>, UlvoZuvavPlatformError> openDirectory(
      const std::filesystem::path& container, const std::filesystem::path& relative) override {
    auto opened = base_.openDirectory(container, relative);
    if (!opened && !failure_) failure_ = opened.error();
    return opened;
  }

  const std::optional<UlvoZuvavPlatformError>& failure() const { return failure_; }

 private:
  UlvoZuvavFileManager& base_;
  std::optional<UlvoZuvavPlatformError> failure_;
};

}  // namespace

LauncherDelegate::LauncherDelegate(const LauncherEnvironment& environment)
    : resolvedStore_(UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier,
                                                                   environment.fileManager)),
      environment_(environment) {}

std::shared_ptr<LauncherDelegate> LauncherDelegate::make(const LauncherEnvironment& environment) {
  return std::shared_ptr<LauncherDelegate>(new LauncherDelegate(environment));
}

LauncherDelegate::~LauncherDelegate() {
  stopObservingPressRequests();
  if (environment_.preparedStopTimer != nullptr) environment_.preparedStopTimer->cancel();
}

void LauncherDelegate::keepInstance(UlvoZuvavLauncherInstance instance) {
  instance_.emplace(std::move(instance));
  instance_->update(environment_.hotKeyService.backEndName(), "");
}

void LauncherDelegate::recordBinding(const LauncherHotKeyBinding& binding) {
  if (!instance_) return;
  instance_->update(environment_.hotKeyService.backEndName(), binding.isBound ? binding.trigger : "",
                    binding.isBound ? "" : binding.problem);
}

LauncherHotKey& LauncherDelegate::hotKey() {
  if (!hotKey_) {
    hotKey_ = LauncherHotKey::make(environment_.hotKeyService, environment_.mainActor,
                                   [weak = weak_from_this()] {
                                     if (auto delegate = weak.lock()) delegate->handleShortcutPress();
                                   });
    hotKey_->setBindingObserver([weak = weak_from_this()](const LauncherHotKeyBinding& binding) {
      if (auto delegate = weak.lock()) delegate->recordBinding(binding);
    });
    hotKey_->setConnectionLostHandler([weak = weak_from_this()] {
      if (auto delegate = weak.lock()) delegate->hotKeyConnectionLost();
    });
  }
  return *hotKey_;
}

void LauncherDelegate::startObservingPressRequests() {
  if (isObservingPressRequests_) return;
  isObservingPressRequests_ = true;
  // A press the center cannot vouch for (events dropped in a storm) would
  // toggle the main application unasked: only posts actually seen count.
  environment_.notificationCenter.addObserverOfSeenPosts(this, &LauncherDelegate::pressRequested,
                                                         UlvoZuvavLauncherInstance::pressSignalName);
}

void LauncherDelegate::stopObservingPressRequests() {
  if (!isObservingPressRequests_) return;
  isObservingPressRequests_ = false;
  environment_.notificationCenter.removeObserver(this, UlvoZuvavLauncherInstance::pressSignalName);
}

void LauncherDelegate::pressRequested(UlvoZuvavNotificationCenter*, void* observer, std::string_view) {
  // The registration ends before the delegate does, so the address is live.
  // As for a key press: one task per delivery, none coalesced.
  auto& delegate = *static_cast<LauncherDelegate*>(observer);
  delegate.environment_.mainActor.post([weak = delegate.weak_from_this()] {
    if (auto self = weak.lock()) self->handlePressRequest();
  });
}

void LauncherDelegate::handlePressRequest() {
  // With the shortcut released for a stop no key press can arrive, and a
  // requested press stands for a key press; once the stop outlived its
  // deadline the shortcut is back, and so are requested presses.
  if (preparedStopRequest_ && !preparedStopExpired_) return;
  handleShortcutPress();
}

void LauncherDelegate::hotKeyConnectionLost() {
  // Alive without its desktop connection the launcher would never hear a
  // press again; the wrapper has said why. A failure status lets the service
  // manager, or the session, start it anew.
  exitStatus_ = 1;
  environment_.application.terminate();
}

void LauncherDelegate::notificationDirectoryChanged(const UlvoZuvavNotificationCenter::DirectoryEvent& event) {
  using Kind = UlvoZuvavNotificationCenter::DirectoryEvent::Kind;
  switch (event.kind) {
    case Kind::restored:
      launcherLogger().notice("Notification directory " + event.directory.string() +
                              " was removed or moved away; made it again and listening there");
      // Whatever was signalled while it was gone was lost: look at the
      // queue once, as at start-up.
      environment_.mainActor.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drainControlMessages();
      });
      return;
    case Kind::lost:
      launcherLogger().error("Notification directory " + event.directory.string() +
                             " was removed or moved away and " + event.reason +
                             ", so control messages will not wake the launcher");
      return;
    case Kind::watchFailed:
      launcherLogger().error("Control messages will not wake the launcher: the notification directory " +
                             event.directory.string() + " " + event.reason);
      return;
  }
}

UlvoZuvavDarwinObserver& LauncherDelegate::controlObserver() {
  if (!controlObserver_) {
    controlObserver_ = UlvoZuvavDarwinObserver::make(
        [weak = weak_from_this()] {
          if (auto delegate = weak.lock()) delegate->drainControlMessages();
        },
        environment_.notificationCenter, environment_.mainActor);
  }
  return *controlObserver_;
}

void LauncherDelegate::applicationDidFinishLaunching() {
  // First, whatever the state of the store: an agent never shows itself.
  environment_.application.setActivationPolicy(LauncherActivationPolicy::prohibited);
  if (!resolvedStore_ && storeFailureExplanation_) {
    launcherLogger().fault("Control store cannot be opened, so the global shortcut was not registered and control "
                           "messages cannot be read: " +
                           *storeFailureExplanation_);
    return;
  }
  if (!resolvedStore_) {
    launcherLogger().fault(
        "Protected control container is unavailable, so the global shortcut was not registered and control "
        "messages cannot be read: " +
        resolvedStore_.error().localizedDescription());
    return;
  }
  environment_.notificationCenter.setDirectoryEventHandler(
      [weak = weak_from_this()](const UlvoZuvavNotificationCenter::DirectoryEvent& event) {
        if (auto self = weak.lock()) self->notificationDirectoryChanged(event);
      });
  controlObserver().start();
  startObservingPressRequests();
  hotKey().registerChord(configuredChord());
  drainControlMessages();
}

void LauncherDelegate::applicationWillTerminate() {
  controlObserver().stop();
  stopObservingPressRequests();
  if (environment_.preparedStopTimer != nullptr) environment_.preparedStopTimer->cancel();
  (void)hotKey().unregister();
}

UlvoZuvavShortcutChord LauncherDelegate::configuredChord() {
  if (!resolvedStore_) return UlvoZuvavShortcutChord::shiftCommandSpace;
  if (auto configuration = resolvedStore_->readConfiguration(environment_.fileManager)) return configuration->chord();
  return UlvoZuvavShortcutChord::shiftCommandSpace;
}

std::filesystem::path LauncherDelegate::containingApplicationURL() {
  // The launcher's bundle lies at <main>.app/Contents/Library/LoginItems/<launcher>.app.
  auto url = environment_.workspace.mainBundleURL();
  for (int i = 0; i < 4; ++i) url = url.parent_path();
  return url;
}

void LauncherDelegate::handleShortcutPress() {
  if (!resolvedStore_) return;
  const UlvoZuvavControlMessage toggle(Kind::toggle, environment_.identifiers.makeIdentifier());
  const auto queued = resolvedStore_->enqueue(toggle, Direction::launcherToApp, environment_.fileManager);
  if (queued) {
    launcherLogger().notice("Global shortcut received; toggle queued");
    UlvoZuvavDarwinSignal::post(environment_.notificationCenter);
  } else {
    launcherLogger().error("Toggle enqueue failed: " + queued.error().localizedDescription());
  }

  // Found once for the press: each look walks up from our own executable.
  const std::filesystem::path application = containingApplicationURL();
  if (auto identifier = environment_.workspace.bundleIdentifier(application)) {
    if (auto running = environment_.workspace.runningApplication(*identifier)) {
      // A running application that got no toggle has nothing to be told.
      if (queued) {
        launcherLogger().notice("Toggle delivered to the running app; launch skipped");
        // Which copy counted, for a user asking why nothing was launched.
        launcherLogger().debug("Counted as the running app: pid " + std::to_string(running->processIdentifier) +
                               ", executable " + running->executableURL.string());
      }
      return;
    }
  }
  // Not running: the press was meant to bring it up, and a queue that took
  // no toggle must not keep it down; it starts without the toggle.
  LauncherWorkspace::OpenConfiguration configuration;
  configuration.activates = false;
  configuration.addsToRecentItems = false;
  // Runs on whatever thread the workspace chooses and touches nothing but
  // the logger.
  environment_.workspace.openApplication(application, configuration, [](std::optional<long> error) {
    if (error) {
      launcherLogger().error("Exact app launch failed: " + std::to_string(*error));
    } else {
      launcherLogger().notice("Exact app launch completed");
    }
  });
}

void LauncherDelegate::drainControlMessages() {
  if (!resolvedStore_) return;
  const auto& store = *resolvedStore_;
  FailureRecordingFileManager drainFileManager(environment_.fileManager);
  const auto messages = store.drain(Direction::appToLauncher, drainFileManager);
  // An empty drain may be a store that fails its check (a directory turned
  // into a link, or opened to others): the drain reads such a store as empty
  // by design, so say why here.
  // Said once per failure: the launcher drains after each of its own posts,
  // and a line per drain would flood the log while the store stays broken.
  if (messages.empty()) {
    // The drain has just checked the container, the root and its own queue
    // (a failure there is the one it met); what is left is the other queue,
    // as the check of the whole store would take them, in that order.
    auto checked = [&]() -> UlvoZuvavResult<void> {
      if (const auto& failure = drainFileManager.failure()) return std::unexpected(*failure);
      const auto otherQueue = store.queueURL(Direction::launcherToApp);
      auto opened = environment_.fileManager.openDirectory(store.containerURL(),
                                                           otherQueue.parent_path().filename() / otherQueue.filename());
      if (!opened) return std::unexpected(opened.error());
      return {};
    }();
    if (!checked) {
      auto reason = checked.error().localizedDescription();
      if (reason != reportedStoreFailure_) launcherLogger().error("Control messages cannot be read: " + reason);
      reportedStoreFailure_ = std::move(reason);
    } else {
      reportedStoreFailure_.reset();
    }
  } else {
    reportedStoreFailure_.reset();
  }
  // Nothing came back, so nothing is stuck in the queue any more (a stuck
  // file is returned by every drain), unless the store could not be read.
  if (messages.empty() && !reportedStoreFailure_) unremovedMessages_.clear();
  std::vector<UlvoZuvavControlMessage> actedOn;
  for (const auto& message : messages) {
    if (wasActedOnButNotRemoved(message)) continue;
    actedOn.push_back(message);
    switch (message.kind()) {
      case Kind::toggle:
      case Kind::didUnregisterHotKey:
        // Never returned for this direction; ignored should one appear.
        break;
      case Kind::configure: {
        // A new configuration cancels a stop in preparation.
        preparedStopRequest_.reset();
        preparedStopExpired_ = false;
        if (environment_.preparedStopTimer != nullptr) environment_.preparedStopTimer->cancel();
        const auto configuration = store.readConfiguration(environment_.fileManager);
        hotKey().registerChord(configuration ? configuration->chord() : UlvoZuvavShortcutChord::shiftCommandSpace);
        launcherLogger().notice("Shortcut configuration applied");
        break;
      }
      case Kind::prepareStop: {
        if (!hotKey().unregister()) break;
        enterPreparedStop(message.identifier());
        const UlvoZuvavControlMessage acknowledgement(Kind::didUnregisterHotKey, message.identifier());
        if (auto queued = store.enqueue(acknowledgement, Direction::launcherToApp, environment_.fileManager)) {
          UlvoZuvavDarwinSignal::post(environment_.notificationCenter);
          launcherLogger().notice("Shortcut release acknowledged");
        } else {
          launcherLogger().error("Shortcut acknowledgement failed: " + queued.error().localizedDescription());
        }
        break;
      }
      case Kind::terminate:
        // Only the identifier that was acknowledged ends the process; where
        // the message sits in the queue plays no part.
        if (preparedStopRequest_ && *preparedStopRequest_ == message.identifier()) {
          launcherLogger().notice("Verified termination request received");
          if (environment_.preparedStopTimer != nullptr) environment_.preparedStopTimer->cancel();
          environment_.application.terminate();
          // The rest of this drain is already off the disk and is dropped.
          return;
        }
        break;
    }
  }
  rememberUnremovedMessages(actedOn);
}

bool LauncherDelegate::wasActedOnButNotRemoved(const UlvoZuvavControlMessage& message) const {
  return std::ranges::find(unremovedMessages_, std::pair(message.kind(), message.identifier())) !=
         unremovedMessages_.end();
}

void LauncherDelegate::rememberUnremovedMessages(const std::vector<UlvoZuvavControlMessage>& actedOn) {
  if (actedOn.empty() && unremovedMessages_.empty()) return;
  // The drain removes what it takes, so normally nothing it returned is left;
  // one listing tells which files stayed. A queue file's name carries its
  // message's identifier, but not only that message's: the main application
  // answers a prepare-stop with a terminate of the same identifier, which may
  // well be queued by now. So a file counts as the one acted on only when it
  // holds that very message; it is read only when its name matches, which on
  // the normal path is that answer alone.
  const auto queueURL = resolvedStore_->queueURL(Direction::appToLauncher);
  auto directory = environment_.fileManager.openDirectory(queueURL.parent_path().parent_path(),
                                                          queueURL.parent_path().filename() / queueURL.filename());
  if (!directory) return;
  const auto names = (*directory)->contents();
  if (!names) return;
  auto isStillQueued = [&](Kind kind, const UlvoZuvavUUID& identifier) {
    const auto text = identifier.uuidString();
    return std::ranges::any_of(*names, [&](const std::string& name) {
      if (!name.ends_with(".json") || name.find(text) == std::string::npos) return false;
      const auto data =
          (*directory)->readRegularFile(name, static_cast<std::size_t>(UlvoZuvavControlConstants::maximumMessageBytes));
      if (!data) return false;
      const auto queued = UlvoZuvavControlMessage::decode(*data);
      return queued && queued->kind() == kind && queued->identifier() == identifier;
    });
  };
  std::erase_if(unremovedMessages_, [&](const auto& entry) { return !isStillQueued(entry.first, entry.second); });
  std::size_t stuck = 0;
  for (const auto& message : actedOn) {
    if (!isStillQueued(message.kind(), message.identifier())) continue;
    if (unremovedMessages_.size() == maximumUnremovedMessages) unremovedMessages_.pop_front();
    unremovedMessages_.emplace_back(message.kind(), message.identifier());
    ++stuck;
  }
  if (stuck > 0) {
    launcherLogger().error(std::to_string(stuck) +
                           " control message(s) acted on could not be removed from app-to-launcher; they are not "
                           "acted on again");
  }
}

void LauncherDelegate::enterPreparedStop(const UlvoZuvavUUID& identifier) {
  preparedStopRequest_ = identifier;
  preparedStopExpired_ = false;
  auto* timer = environment_.preparedStopTimer;
  if (timer == nullptr) return;
  // A later prepare-stop starts the wait afresh: it is the one being answered.
  auto scheduled = timer->schedule(environment_.preparedStopTimeout, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->preparedStopExpired();
  });
  if (!scheduled) {
    launcherLogger().error("Prepared stop cannot be bounded in time, " + scheduled.error() +
                           "; the shortcut stays released until the stop or a new configuration");
  }
}

void LauncherDelegate::preparedStopExpired() {
  if (!preparedStopRequest_ || preparedStopExpired_) return;
  // The identifier stays: a terminate that comes late still ends the
  // launcher, as the main application that sent it believes it does.
  preparedStopExpired_ = true;
  hotKey().registerChord(configuredChord());
  // After the registration, whose own line says how it went, so that a
  // reader of this line knows the outcome is already in.
  const auto seconds = std::chrono::duration<double>(environment_.preparedStopTimeout).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%g", seconds);
  const bool takenBack = hotKey().isRegistered() || hotKey().isPending();
  launcherLogger().notice("Prepared stop abandoned after " + std::string(duration) +
                          " s without a termination request; global shortcut " +
                          (takenBack ? "taken back" : "could not be taken back") +
                          "; a late termination request for it is still honoured");
}

// --- LauncherMainActorApplication ---------------------------------------------------

LauncherMainActorApplication::LauncherMainActorApplication(UlvoZuvavMainActor& mainActor) : mainActor_(mainActor) {
  mainActor_.onTerminationSignal([this](int) { terminate(); });
}

void LauncherMainActorApplication::run() {
  // "Did finish launching" is the loop's first task, so anything the
  // delegate starts (observer, hot key) meets a running loop.
  mainActor_.post([this] {
    if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
  });
  mainActor_.run();
}

void LauncherMainActorApplication::terminate() {
  if (terminating_) return;
  terminating_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  mainActor_.stop();
}
