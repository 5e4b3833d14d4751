#pragma once

#include <filesystem>
#include <string_view>

// Folders that are replaced or removed whole: a tree is built or taken apart under a name of
// its own beside its final place, and moves to or from that place by one rename.
namespace plr {

// A new, empty folder inside `parent` named `prefix` followed by six random characters, made
// exclusively (never an existing entry) with mode 0700. Throws std::filesystem::filesystem_error.
std::filesystem::path makeStagingFolder(const std::filesystem::path& parent, std::string_view prefix);

// Gives `staged` the name `destination`, which must be free: an item that is there (or came
// meanwhile) is never replaced, and the call fails with EEXIST. Throws filesystem_error.
void moveIntoPlace(const std::filesystem::path& staged, const std::filesystem::path& destination);

// Swaps what two names hold. Where the kernel can exchange two names this is one step, so
// neither name ever stands empty; elsewhere `destination` moves to a third name beside `staged`
// for a moment (and stays there if it cannot take the name `staged`). A swap that fails leaves
// both names as they were. Throws filesystem_error.
void exchangePlaces(const std::filesystem::path& staged, const std::filesystem::path& destination);

// Removes a tree (a link is removed itself, never followed), also where its owner made folders
// in it read-only. Throws filesystem_error.
void removeTree(const std::filesystem::path& tree);

// Removes an item of any kind so that its name is gone whole or not at all: the item first moves
// into a staging folder beside it (named by `stagingPrefix`), and is taken apart there. When the
// move fails nothing has changed; when taking it apart fails, the rest stays in the staging
// folder. Throws filesystem_error.
void removeWhole(const std::filesystem::path& item, std::string_view stagingPrefix);

} // namespace plr
