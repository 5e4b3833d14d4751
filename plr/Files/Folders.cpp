/*
 * Builds, moves, swaps and removes folder trees so that each change reaches its final name by one
 * rename, with copying and removal done under a locked staging folder beside the target.
 * StagingFolder makes a folder with mkdtemp and holds an exclusive flock on it for its lifetime,
 * and removeIfAbandoned takes a staging folder apart only when that lock can be taken at once.
 * listTree records a whole tree first and copyTree then replays that list, so the copy never sees
 * its own output. moveIntoPlace and exchangePlaces try a kernel rename flag first and use plain
 * renames where it reports ENOTSUP.
 */
#include "plr/Files/Folders.hpp"

#include "plr/Files/FileDescriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plr {
namespace {

// Every failure here becomes a filesystem_error that carries both paths and the errno as a generic
// error code.
[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// One rename with a kernel flag: 0 on success, else the errno; ENOTSUP where the kernel or the
// file system has no such rename, so that the caller takes its fallback.
enum class RenameFlag { noReplace, exchange };

int renameWith(const fs::path& from, const fs::path& to, RenameFlag flag) {
#if defined(__linux__)
    // Linux takes RENAME_EXCHANGE to swap two names and RENAME_NOREPLACE to refuse an existing
    // target, both in one kernel step.
    const unsigned flags = flag == RenameFlag::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
    // EINVAL or ENOSYS means this kernel or file system lacks the flag, so it is folded into
    // ENOTSUP, the one value that sends callers to their fallback.
    return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#elif defined(__APPLE__)
    const unsigned flags = flag == RenameFlag::exchange ? RENAME_SWAP : RENAME_EXCL;
    if (::renamex_np(from.c_str(), to.c_str(), flags) == 0) return 0;
    // On Apple systems only EINVAL marks the flag as unsupported; any other errno goes back
    // unchanged.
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
    // symlink_status is used so that a dangling link still counts as an item; errors make the
    // status "not found", so the answer is false.
    return fs::exists(fs::symlink_status(path, ec));
}

// Gives the owner full access to every folder of a tree (links not followed).
void openUpFolders(const fs::path& folder) {
    std::error_code ec;
    // The bit is added before listing, so a folder its owner made unreadable can be entered and
    // emptied.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    // Only real folders are walked, found by symlink_status, so a link to a folder elsewhere is
    // never changed.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) openUpFolders(it->path());
}

// The folder at `path` locked through `lock`, waiting while another holds it: 0, else the errno.
int lockFolder(int lock, int how) {
    int result = 0;
    // A wait cut short by a signal is started again; any other failure returns its errno.
    while ((result = ::flock(lock, how)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

// Whether `lock` is still open on what `path` names: a folder removed and named anew since it was
// opened is not.
bool stillNamed(int lock, const fs::path& path) {
    struct stat opened{};
    struct stat named{};
    // Device and inode are compared: when another folder now bears the name, the pair differs and
    // false results.
    return ::fstat(lock, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

int openFolder(const fs::path& path) {
    // O_NOFOLLOW makes a link at the path fail instead of locking its target.
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One regular file with its permission bits.
void copyRegularFile(const fs::path& from, const fs::path& to, const std::function<void()>& checkpoint) {
    // Each call cut short by EINTR runs checkpoint before the retry, so a stop request arriving as
    // a signal can throw out of the copy.
    const auto retry = [&](auto call) {
        for (;;) {
            const auto result = call();
            if (result >= 0 || errno != EINTR) return result;
            checkpoint();
        }
    };
    const auto fail = [&](int error) { throw fs::filesystem_error("cannot copy", from, std::error_code(error, std::generic_category())); };
    FileDescriptor in(retry([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (in.get() < 0) fail(errno);
    struct stat info{};
    if (::fstat(in.get(), &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(ENOTSUP);
    // O_EXCL with mode 0600 makes a new file that only its owner can use until fchmod gives it the
    // source's bits.
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) fail(errno);

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = retry([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
        if (got < 0) fail(errno);
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = retry([&] { return ::write(out.get(), buffer.data() + done, got - done); });
            if (put < 0) fail(errno);
            done += put;
        }
        // checkpoint runs once per 64 KiB block read, so a large file can be stopped midway.
        checkpoint();
    }
    if (::fchmod(out.get(), info.st_mode & 0777) != 0) fail(errno);
    // close is checked because a delayed write error, a full disk for example, may show up only
    // there.
    if (::close(out.release()) != 0) fail(errno);
}

void listInto(const fs::path& folder, const fs::path& relative, std::vector<TreeItem>& items) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The type comes from symlink_status, so a link is listed as a link, and its target is not
        // visited.
        TreeItem item{entry.path(), relative / entry.path().filename(), entry.symlink_status().type()};
        items.push_back(item);
        // The folder is pushed before its own entries are listed, which copyTree needs so each
        // parent exists before its children are made.
        if (item.type == fs::file_type::directory) listInto(item.from, item.relative, items);
    }
}

} // namespace

StagingFolder::StagingFolder(const fs::path& parent, std::string_view prefix) {
    // A sweep may take a new folder apart before it is locked: then another one is made.
    for (int attempt = 1;; ++attempt) {
        // Each attempt makes a new, uniquely named folder; the loop runs at most ten times before
        // failing with ENOENT.
        path_ = makeStagingFolder(parent, prefix);
        FileDescriptor lock(openFolder(path_));
        // ENOENT means a sweep already removed the new folder, which leads to another attempt
        // instead of an error.
        if (lock.get() < 0 && errno != ENOENT) fail("cannot open a staging folder", path_, {}, errno);
        // Where folders cannot be locked (some network file systems), no sweep can lock it either.
        if (lock.get() >= 0 && (lockFolder(lock.get(), LOCK_EX) != 0 || stillNamed(lock.get(), path_))) {
            // Ownership of the descriptor moves to the object, so the lock is kept until the
            // destructor closes it.
            lock_ = lock.release();
            return;
        }
        if (attempt == 10) fail("cannot lock a staging folder", path_, {}, ENOENT);
    }
}

StagingFolder::~StagingFolder() {
    try {
        // The folder is emptied while the lock is still held, so no sweep can start on it halfway.
        removeTree(path_);
    } catch (const fs::filesystem_error&) {
        // Left for a later removeIfAbandoned.
    }
    ::close(lock_);
}

bool removeIfAbandoned(const fs::path& folder) {
    const FileDescriptor lock(openFolder(folder));
    // LOCK_NB makes a held lock an immediate false, so a live StagingFolder is never waited for or
    // touched.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(lock.get(), folder)) return false;
    try {
        removeTree(folder);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return true;
}

std::vector<TreeItem> listTree(const fs::path& root) {
    std::vector<TreeItem> items;
    listInto(root, {}, items);
    return items;
}

void copyTree(const std::vector<TreeItem>& items, const fs::path& destination, const std::function<void()>& checkpoint) {
    const auto copyOne = [&](const fs::path& source, const std::function<void()>& copy) {
        try {
            copy();
        } catch (const fs::filesystem_error& error) {
            // The destination is a staging folder, gone by the time the message is read.
            if (error.path1() == source && error.path2().empty()) throw;
            // Errors that do not already name the source alone, such as those from
            // create_directory or copy_symlink, are raised again under the source path.
            throw fs::filesystem_error("cannot copy", source, error.code());
        }
    };
    // create_directory is the first step and goes through copyOne with the destination as its
    // source.
    copyOne(destination, [&] { fs::create_directory(destination); });
    for (const auto& item : items) {
        // checkpoint runs before every item, so a stop takes effect between entries as well as
        // inside files.
        checkpoint();
        const fs::path target = destination / item.relative;
        copyOne(item.from, [&] {
            if (item.type == fs::file_type::symlink)
                fs::copy_symlink(item.from, target);
            else if (item.type == fs::file_type::directory)
                fs::create_directory(target);
            else if (item.type == fs::file_type::regular)
                copyRegularFile(item.from, target, checkpoint);
            else
                throw fs::filesystem_error("cannot copy", item.from, std::make_error_code(std::errc::not_supported));
        });
    }
}

fs::path makeStagingFolder(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so the buffer, returned as a path, holds the
    // name that was made.
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a staging folder", pattern, {}, errno);
    return pattern;
}

void moveIntoPlace(const fs::path& staged, const fs::path& destination) {
    const int error = renameWith(staged, destination, RenameFlag::noReplace);
    if (error == 0) return;
    if (error != ENOTSUP) fail("cannot rename", staged, destination, error);
    // Without a no-replace flag the existence check and the rename are two steps, so an item that
    // appears between them may still be replaced.
    if (itemAt(destination)) fail("cannot rename", staged, destination, EEXIST);
    renameOrFail(staged, destination);
}

void exchangePlaces(const fs::path& staged, const fs::path& destination) {
    const int error = renameWith(staged, destination, RenameFlag::exchange);
    if (error == 0) return;
    if (error != ENOTSUP) fail("cannot exchange", staged, destination, error);
    // The fallback is three renames: destination goes aside, staged takes its name, and the former
    // destination then takes the staged name.
    const fs::path aside = staged.string() + "-replaced";
    renameOrFail(destination, aside);
    if (std::rename(staged.c_str(), destination.c_str()) != 0) {
        const int moveError = errno;
        // If staged cannot take the name, the old item is renamed back, and the first error is
        // reported.
        std::rename(aside.c_str(), destination.c_str());
        fail("cannot rename", staged, destination, moveError);
    }
    renameOrFail(aside, staged);
}

void removeTree(const fs::path& tree) {
    std::error_code ec;
    fs::remove_all(tree, ec);
    if (!ec) return;
    // Only when the first attempt fails are folders opened up and the removal repeated, this time
    // throwing on failure.
    openUpFolders(tree);
    fs::remove_all(tree);
}

void removeWhole(const fs::path& item, std::string_view stagingPrefix) {
    // The staging folder sits in the item's own parent, so the move below is a rename within one
    // file system.
    const StagingFolder staging(item.parent_path(), stagingPrefix);
    // The item is renamed to "removed" inside the staging folder, so its old name disappears in
    // one step or stays whole.
    if (std::rename(item.c_str(), (staging.path() / "removed").c_str()) != 0) fail("cannot remove", item, {}, errno);
    removeTree(staging.path());
}

} // namespace plr
