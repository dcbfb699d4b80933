#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Whether a program is what root or the current user put there.
//
// Anyone who can write the program file, or any directory on the way to it
// from `/`, can put another program in its place; running it would run
// theirs under our name. The path is followed as the kernel follows it:
// each directory entered and each symbolic link's target is looked at.
// Trusted owners are root and this process's effective user. A directory or
// file must belong to one of them and carry no group or other write
// permission, with one exception: a sticky directory (such as /tmp) owned by
// one of them, whose entries only their owners can remove or rename, is
// passed when the entry looked up in it belongs to root or the user too.
//
// Returns one line saying what others could change, or no value when no one
// else can. A path that cannot be followed (a missing file, a loop, no
// search permission) also gives no value: running it then fails with its own
// error.
std::optional<std::string> launcherWhoElseCanReplace(const std::filesystem::path& executable);
