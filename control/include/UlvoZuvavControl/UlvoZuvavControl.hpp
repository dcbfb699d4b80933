#pragma once

// The shared control library: the protocol's records and their exact JSON,
// the errors, the store, and the change signal with its observer; and the
// main application's side: the reader lock of "launcher-to-app", the stop
// handshake and a descriptor-based watch of the signal for foreign loops.
#include "UlvoZuvavControl/UlvoZuvavControlConfiguration.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlError.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlMessage.hpp"
#include "UlvoZuvavControl/UlvoZuvavControlStore.hpp"
#include "UlvoZuvavControl/UlvoZuvavContainerDiagnosis.hpp"
#include "UlvoZuvavControl/UlvoZuvavDarwinSignal.hpp"
#include "UlvoZuvavControl/UlvoZuvavEntitlements.hpp"
#include "UlvoZuvavControl/UlvoZuvavFileManager.hpp"
#include "UlvoZuvavControl/UlvoZuvavLauncherInstance.hpp"
#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "UlvoZuvavControl/UlvoZuvavNotificationCenter.hpp"
#include "UlvoZuvavControl/UlvoZuvavReaderLock.hpp"
#include "UlvoZuvavControl/UlvoZuvavSignalWatch.hpp"
#include "UlvoZuvavControl/UlvoZuvavStopHandshake.hpp"
#include "UlvoZuvavControl/UlvoZuvavUUID.hpp"
