#pragma once

#include <filesystem>
#include <functional>

namespace plr::test {

// What asUnprivileged returns when its child could not become a user whom permission bits bind
// (root in a user namespace that maps no other uid, say): the caller skips.
inline constexpr int noUnprivilegedUser = -1;

// Runs `body` in a child process as a user whom permission bits bind: this one, or under root a
// uid of its own that is given `tree` (an empty path: nothing) first. Returns the child's exit
// status, noUnprivilegedUser, or -2 when the child could not be started or did not exit.
int asUnprivileged(const std::filesystem::path& tree, const std::function<int()>& body);

} // namespace plr::test
