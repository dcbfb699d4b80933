#pragma once

#include <string>
#include <string_view>
#include <vector>

// journald's two client protocols, spoken directly (a datagram and a stream
// header need no library).
//
// Native entries: one datagram to the journal's socket holding every field,
// "NAME=value\n" each; a value holding a newline goes as "NAME\n", its length
// as 64-bit little-endian, the bytes and "\n". journald adds the sender's
// credentials (_PID, _UID, ...) itself.
//
// Stdout streams: a stream connection to the journal's stdout socket, closed
// for reading, that starts with a header of seven lines (identifier, unit id,
// priority, level prefix, forward to syslog, to kmsg, to console); every line
// written after it becomes an entry at that priority.

inline constexpr const char* kLauncherJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kLauncherJournalStdoutSocket = "/run/systemd/journal/stdout";

// The datagram for one entry of "NAME=value" fields; empty when a field has
// no '=' or an empty name (journald would drop the entry).
std::string launcherJournalDatagram(const std::vector<std::string>& fields);

// Sends one entry to the journal at `socketPath`: 0, or a negative errno
// value (-EINVAL for a field without a name, -ENOENT or -ECONNREFUSED when no
// journal listens, -EMSGSIZE for an entry larger than a datagram can carry).
// Never raises SIGPIPE; may block while the journal's queue is full.
int launcherSendJournalEntry(const std::vector<std::string>& fields,
                             const char* socketPath = kLauncherJournalSocket);

// The header of a stdout stream. Line breaks in `identifier` would split the
// header: the caller replaces control characters first.
std::string launcherJournalStreamHeader(std::string_view identifier, int priority);

// A stream into the journal at `socketPath` under `identifier`, header sent,
// close-on-exec, closed for reading: a descriptor the caller owns, or a
// negative errno value when no journal takes it.
int launcherOpenJournalStream(std::string_view identifier, int priority,
                              const char* socketPath = kLauncherJournalStdoutSocket);
