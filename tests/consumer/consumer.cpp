// Speaks the protocol through the installed headers and library.
#include <UlvoZuvavControl/UlvoZuvavControl.hpp>

#include <cstdio>

int main() {
  const UlvoZuvavControlMessage message(UlvoZuvavControlMessage::Kind::prepareStop, UlvoZuvavUUID::random());
  auto decoded = UlvoZuvavControlMessage::decode(message.encode());
  if (!decoded || *decoded != message || !message.isAcceptable(UlvoZuvavControlDirection::appToLauncher)) return 1;
  // Not entitled to the group: the store must say so, in its exact words,
  // and the diagnosis must name the reason.
  auto store = UlvoZuvavControlStore::fromAppGroupIdentifier(UlvoZuvavControlConstants::appGroupIdentifier,
                                                             UlvoZuvavFileManager::defaultManager());
  if (store || store.error().localizedDescription().find("unavailable (") == std::string::npos) return 1;
  auto diagnosis = ulvoZuvavDiagnoseContainer(UlvoZuvavControlConstants::appGroupIdentifier);
  if (!diagnosis || diagnosis->reason != UlvoZuvavContainerDiagnosis::Reason::notEntitled) return 1;
  std::puts(message.encode().c_str());
  return 0;
}
