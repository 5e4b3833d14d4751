#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

// Folders that are replaced or removed whole: a tree is built or taken apart under a name of
// its own beside its final place, and moves to or from that place by one rename.
namespace plr {

// A new, empty folder inside `parent` named `prefix` followed by six random characters, made
// exclusively (never an existing entry) with mode 0700. Throws std::filesystem::filesystem_error.
std::filesystem::path makeStagingFolder(const std::filesystem::path& parent, std::string_view prefix);

// A staging folder made as makeStagingFolder makes one, locked (flock on the folder itself) while
// the object lives, so that removeIfAbandoned never takes it apart while it is in use. When the
// object goes, whatever is still in the folder is removed with it (failures ignored) before the
// lock is let go; a folder that stays, as one of a killed process does, is free for
// removeIfAbandoned.
class StagingFolder {
public:
    StagingFolder(const std::filesystem::path& parent, std::string_view prefix);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int lock_ = -1;
};

// Removes `folder`, a staging folder, unless a StagingFolder still holds it (or it cannot be told
// whether one does). Returns whether it was taken apart; never throws.
bool removeIfAbandoned(const std::filesystem::path& folder);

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
// folder, free for removeIfAbandoned. Throws filesystem_error.
void removeWhole(const std::filesystem::path& item, std::string_view stagingPrefix);

// One entry of a tree to copy: where it is, its path below the tree's root, and its kind (a
// symbolic link as itself).
struct TreeItem {
    std::filesystem::path from;
    std::filesystem::path relative;
    std::filesystem::file_type type;
};

// Every entry below `root`, hidden ones included, a folder before what it holds; links are not
// followed. Listed whole before a copy begins, a tree that holds its own destination is copied
// as it was, not into itself without end. Throws filesystem_error.
std::vector<TreeItem> listTree(const std::filesystem::path& root);

// Makes `destination` and copies the listed items into it: folders, regular files with their
// permission bits, symbolic links as links (never followed, so nothing outside the tree is read
// or written); anything else is refused. `checkpoint` runs between items and between blocks of a
// file, and may throw to stop the copy. A failure names the item's source path, by its own cause
// (a full disk as "No space left on device"). Throws filesystem_error.
void copyTree(const std::vector<TreeItem>& items, const std::filesystem::path& destination,
              const std::function<void()>& checkpoint);

} // namespace plr
