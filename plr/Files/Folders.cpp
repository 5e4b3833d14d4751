#include "plr/Files/Folders.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>

namespace fs = std::filesystem;

namespace plr {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// One rename with a kernel flag: 0 on success, else the errno; ENOTSUP where the kernel or the
// file system has no such rename, so that the caller takes its fallback.
enum class RenameFlag { noReplace, exchange };

int renameWith(const fs::path& from, const fs::path& to, RenameFlag flag) {
#if defined(__linux__)
    const unsigned flags = flag == RenameFlag::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
    return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#elif defined(__APPLE__)
    const unsigned flags = flag == RenameFlag::exchange ? RENAME_SWAP : RENAME_EXCL;
    if (::renamex_np(from.c_str(), to.c_str(), flags) == 0) return 0;
    return errno == EINVAL ? ENOTSUP : errno;
#else
    (void)from;
    (void)to;
    (void)flag;
    return ENOTSUP;
#endif
}

void renameOrFail(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename", from, to, errno);
}

bool itemAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Gives the owner full access to every folder of a tree (links not followed).
void openUpFolders(const fs::path& folder) {
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) openUpFolders(it->path());
}

} // namespace

fs::path makeStagingFolder(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a staging folder", pattern, {}, errno);
    return pattern;
}

void moveIntoPlace(const fs::path& staged, const fs::path& destination) {
    const int error = renameWith(staged, destination, RenameFlag::noReplace);
    if (error == 0) return;
    if (error != ENOTSUP) fail("cannot rename", staged, destination, error);
    if (itemAt(destination)) fail("cannot rename", staged, destination, EEXIST);
    renameOrFail(staged, destination);
}

void exchangePlaces(const fs::path& staged, const fs::path& destination) {
    const int error = renameWith(staged, destination, RenameFlag::exchange);
    if (error == 0) return;
    if (error != ENOTSUP) fail("cannot exchange", staged, destination, error);
    const fs::path aside = staged.string() + "-replaced";
    renameOrFail(destination, aside);
    if (std::rename(staged.c_str(), destination.c_str()) != 0) {
        const int moveError = errno;
        std::rename(aside.c_str(), destination.c_str());
        fail("cannot rename", staged, destination, moveError);
    }
    renameOrFail(aside, staged);
}

void removeTree(const fs::path& tree) {
    std::error_code ec;
    fs::remove_all(tree, ec);
    if (!ec) return;
    openUpFolders(tree);
    fs::remove_all(tree);
}

void removeWhole(const fs::path& item, std::string_view stagingPrefix) {
    const fs::path staging = makeStagingFolder(item.parent_path(), stagingPrefix);
    if (std::rename(item.c_str(), (staging / "removed").c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(staging, ignored);
        fail("cannot remove", item, {}, error);
    }
    removeTree(staging);
}

} // namespace plr
