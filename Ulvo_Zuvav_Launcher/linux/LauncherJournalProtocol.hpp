#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "linux/LauncherPosix.hpp"

// journald's two client protocols, spoken directly (a datagram and a stream
// header need no library).
//
// Native entries: one datagram to the journal's socket holding every field,
// "NAME=value\n" each; a value holding a newline goes as "NAME\n", its length
// as 64-bit little-endian, the bytes and "\n". journald adds the sender's
// credentials (_PID, _UID, ...) itself. An entry larger than a datagram can
// carry goes as a sealed memory file holding the same bytes, its descriptor
// passed in an otherwise empty datagram. One socket serves the process.
//
// Stdout streams: a stream connection to the journal's stdout socket, closed
// for reading, that starts with a header of seven lines (identifier, unit id,
// priority, level prefix, forward to syslog, to kmsg, to console); every line
// written after it becomes an entry at that priority.

inline constexpr const char* kLauncherJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kLauncherJournalStdoutSocket = "/run/systemd/journal/stdout";

// journald's rule for a field name a client may send: 1 to 64 of uppercase
// ASCII letters, digits and '_', not starting with '_' (the journal's own
// trusted fields) nor with a digit.
bool launcherJournalFieldNameIsValid(std::string_view name);

// The datagram for one entry of "NAME=value" fields; empty when a field has
// no '=' or a name journald would not take (it would drop the field, or the
// entry).
std::string launcherJournalDatagram(const std::vector<std::string>& fields);

// Sends one entry to the journal at `socketPath`; fails with EINVAL for a
// field whose name is not valid, ENOENT or ECONNREFUSED when no journal
// listens, the memory file's error when an entry too large for a datagram
// cannot go through one.
// Never raises SIGPIPE; may block while the journal's queue is full.
LauncherSystemResult<void> launcherSendJournalEntry(const std::vector<std::string>& fields,
                                                    const char* socketPath = kLauncherJournalSocket);

// The header of a stdout stream. Line breaks in `identifier` would split the
// header: the caller replaces control characters first.
std::string launcherJournalStreamHeader(std::string_view identifier, int priority);

// A stream into the journal at `socketPath` under `identifier`, header sent,
// close-on-exec, closed for reading; fails when no journal takes it.
LauncherSystemResult<LauncherFd> launcherOpenJournalStream(std::string_view identifier, int priority,
                                                           const char* socketPath = kLauncherJournalStdoutSocket);
