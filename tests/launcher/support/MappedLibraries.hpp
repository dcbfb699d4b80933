#pragma once

// Which shared libraries a running launcher has mapped. Each library it maps
// costs its relocated pages in private memory, so the tests pin down which
// back end may load which.

#include <sys/types.h>

#include <string>
#include <vector>

#include "control/support/TestSupport.hpp"

namespace launchersupport {

// libsystemd and what it needs: the launcher speaks D-Bus itself.
inline const std::vector<std::string> kSystemdLibraries{"/libsystemd.so", "/libgcrypt.so", "/libgpg-error.so",
                                                        "/liblz4.so",     "/libzstd.so",   "/liblzma.so",
                                                        "/libcap.so"};
// libxcb and what it needs: loaded by the X11 back end alone.
inline const std::vector<std::string> kXcbLibraries{"/libxcb.so", "/libXau.so", "/libXdmcp.so", "/libbsd.so",
                                                    "/libmd.so"};

// Which of `libraries` (parts of a mapped file's path, such as "/libxcb.so")
// the process `pid` has mapped, in the order given; {"<maps unreadable>"}
// when its maps cannot be read, so that an unreadable file never passes for
// one without the libraries.
inline std::vector<std::string> mappedLibraries(pid_t pid, const std::vector<std::string>& libraries) {
  const std::string maps = testsupport::readFile("/proc/" + std::to_string(pid) + "/maps");
  if (maps.find("/libc.so") == std::string::npos) return {"<maps unreadable>"};
  std::vector<std::string> mapped;
  for (const std::string& library : libraries) {
    if (maps.find(library) != std::string::npos) mapped.push_back(library);
  }
  return mapped;
}

}  // namespace launchersupport
