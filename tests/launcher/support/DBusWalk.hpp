#pragma once

#include "linux/LauncherDBusWire.hpp"

// Reads every value, entering every container, as the launcher's code does
// with what a peer sent; false at the first value that cannot be read. For
// the tests and the fuzz target alike.
inline bool launcherDBusReadAll(LauncherDBusReader& reader) {
  for (char type = reader.nextType(); type != '\0'; type = reader.nextType()) {
    if (type == 'a' || type == '(' || type == '{' || type == 'v') {
      LauncherDBusReader inner;
      if (!reader.enter(inner)) return false;
      if (type == 'a') {
        while (inner.nextElement()) {
          if (!launcherDBusReadAll(inner)) return false;
        }
      } else if (!launcherDBusReadAll(inner)) {
        return false;
      }
      if (!reader.leave(inner)) return false;
    } else if (!reader.skip()) {
      return false;
    }
  }
  return true;
}
