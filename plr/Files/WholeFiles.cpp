#include "plr/Files/WholeFiles.hpp"

#include "plr/Files/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;

std::string errorText(FileError::Step step, const fs::path& path, FileError::Cause cause, int systemError,
                      std::size_t limit) {
    std::string text = step == FileError::Step::write ? "could not write " : "could not read ";
    text += path.string() + ": ";
    switch (cause) {
    case FileError::Cause::system: return text + std::strerror(systemError);
    case FileError::Cause::notRegularFile: return text + "not a regular file";
    case FileError::Cause::tooLarge: return text + "larger than " + std::to_string(limit) + " bytes";
    case FileError::Cause::slowReader:
        return text + "its reader did not take it within " + std::to_string(limit) + " seconds";
    case FileError::Cause::waitEnded: return text + "the wait for its reader was ended";
    case FileError::Cause::lockedTooLong:
        return text + "another process held it locked for " + std::to_string(limit) + " seconds";
    case FileError::Cause::lockWaitEnded: return text + "the wait for another process's lock was ended";
    }
    return text;
}

[[noreturn]] void failWrite(const fs::path& path, int error) {
    throw FileError(FileError::Step::write, path, FileError::Cause::system, error);
}

int openWithRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of `text`. A descriptor opened with O_NONBLOCK on a pipe, FIFO or terminal, or a
// socket (each send of which waits for nothing, whatever its descriptor's mode), is given up
// on when its reader takes nothing for maxWriteWait, or when `endWait` becomes readable while
// it waits; the wait starts again after every write it took, so a slow but steady reader gets
// everything.
void writeAll(int fd, std::string_view text, const fs::path& path, int endWait = -1, bool socket = false) {
    auto deadline = std::chrono::steady_clock::now() + maxWriteWait;
    while (!text.empty()) {
        const ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            deadline = std::chrono::steady_clock::now() + maxWriteWait;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failWrite(path, errno);

        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw FileError(FileError::Step::write, path, FileError::Cause::slowReader, 0,
                            static_cast<std::size_t>(maxWriteWait.count()));
        pollfd ready[2] = {{fd, POLLOUT, 0}, {endWait, POLLIN, 0}};
        if (::poll(ready, endWait >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            failWrite(path, errno);
        if (endWait >= 0 && ready[1].revents != 0)
            throw FileError(FileError::Step::write, path, FileError::Cause::waitEnded);
    }
}

// Waits for the file's lock (`operation` LOCK_EX or LOCK_SH), which writers of the file hold
// while they write. flock is not a wait that can be bounded, so it is tried again after growing
// pauses, up to maxLockWait; `endWait` readable ends the wait. Where the file system has no
// such locks the file is used without one, as it was before there were locks.
void lockWhole(int fd, int operation, FileError::Step step, const fs::path& path, int endWait = -1) {
    const auto deadline = std::chrono::steady_clock::now() + maxLockWait;
    for (int pause = 1;; pause = std::min(pause * 2, 50)) {
        if (::flock(fd, operation | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw FileError(step, path, FileError::Cause::lockedTooLong, 0,
                            static_cast<std::size_t>(maxLockWait.count()));
        pollfd ready{endWait, POLLIN, 0};
        ::poll(&ready, endWait >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(pause, left.count())));
        if (endWait >= 0 && ready.revents != 0) throw FileError(step, path, FileError::Cause::lockWaitEnded);
    }
}

// Reserves room for `length` bytes at `offset` before a byte is written, so that a full disk, a
// quota or a file-size limit fails with the old content whole. The size stays: the writes make
// it, and with O_APPEND they land at the end. ext4 keeps the blocks that a failed reservation
// got: cutting the file to `oldSize` gives them back (and the size, were it raised).
void reserveRoom(int fd, off_t offset, std::size_t length, off_t oldSize, const fs::path& path) {
    if (length == 0) return;
    // A reservation that keeps the size is not held to the file-size limit, which a write beyond
    // it would meet midway.
    if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        static_cast<rlim_t>(offset) + length > limit.rlim_cur)
        failWrite(path, EFBIG);
    int reserved;
    do {
        reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    // A file system that cannot reserve (some network and FUSE ones) is written regardless:
    // there a full disk may cut the old content, as any in-place write may. So may one that
    // writes every overwritten block anew (btrfs), whose reservation covers only the growth.
    if (reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return;
    const int error = errno;
    while (::ftruncate(fd, oldSize) != 0 && errno == EINTR) {
    }
    failWrite(path, error);
}

// Writes all of `text` into a regular file of `oldSize` bytes from its start, cuts it to the
// text's length and syncs it: once this returns the text is on disk.
void writeInPlace(int fd, std::string_view text, off_t oldSize, const fs::path& path) {
    reserveRoom(fd, 0, text.size(), oldSize, path);
    off_t offset = 0;
    while (!text.empty()) {
        const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWrite(path, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    if (::ftruncate(fd, offset) != 0) failWrite(path, errno);
    if (::fsync(fd) != 0) failWrite(path, errno);
}

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool hardLinksRefused(int error) {
    return error == EPERM || error == EOPNOTSUPP;
}

// Where the file system refuses hard links: created by its name, exclusively, so that of two
// callers exactly one gets it; a reader may then see it partly written.
bool createExclusively(const fs::path& path, std::string_view text, mode_t mode) {
    FileDescriptor file(openWithRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
        if (errno == EEXIST) return false;
        failWrite(path, errno);
    }
    try {
        if (::fchmod(file.get(), mode) != 0) failWrite(path, errno);
        writeAll(file.get(), text, path);
        if (::close(file.release()) != 0) failWrite(path, errno);
    } catch (const FileError&) {
        ::unlink(path.c_str());
        throw;
    }
    return true;
}

fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

constexpr std::size_t temporaryTailLength = 12;
constexpr char temporaryTailLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// ".NAME.plr-temporary-": the beginning of the temporary names of the file NAME, which a random
// tail of temporaryTailLength letters and digits ends.
std::string temporaryStem(const fs::path& path) {
    return "." + path.filename().string() + ".plr-temporary-";
}

fs::path freshTemporaryName(const fs::path& path) {
    std::random_device random;
    std::string name = temporaryStem(path);
    for (std::size_t i = 0; i < temporaryTailLength; ++i)
        name += temporaryTailLetters[random() % (sizeof temporaryTailLetters - 1)];
    return folderOf(path) / name;
}

bool isTemporaryName(const std::string& name, const std::string& stem) {
    return name.size() == stem.size() + temporaryTailLength && name.compare(0, stem.size(), stem) == 0 &&
           name.find_first_not_of(temporaryTailLetters, stem.size()) == std::string::npos;
}

// A temporary is named only between its write and its rename (or, where the file system has no
// unnamed files, for the whole write), and its writer holds its lock all that time: one whose
// lock can be taken was left by a process killed meanwhile. Unlike a pid in the name, the lock
// also tells a live writer in another pid namespace. Where there are no locks nothing is removed.
void removeTemporariesOfTheGone(const fs::path& path) {
    const std::string stem = temporaryStem(path);
    std::error_code error;
    for (fs::directory_iterator entry(folderOf(path), error), end; !error && entry != end; entry.increment(error)) {
        const fs::path candidate = entry->path();
        if (!isTemporaryName(candidate.filename().string(), stem)) continue;
        int fd = openWithRetry(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // One its writer may only write is opened for writing: a lock needs any open descriptor.
        if (fd < 0 && errno == EACCES) fd = openWithRetry(candidate.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const FileDescriptor file(fd);
        struct stat opened{};
        if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Removed while it is still the file of that name, which another sweep may have removed.
        struct stat named{};
        if (::lstat(candidate.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(candidate.c_str());
    }
}

// Fills a file made for placing: its mode, all of `text`, on disk before it is named.
void fillForPlacing(int fd, std::string_view text, mode_t mode, const fs::path& path) {
    // Created files get the umask's mode, and those made by name are for their owner only.
    if (::fchmod(fd, mode) != 0) failWrite(path, errno);
    writeAll(fd, text, path);
    if (::fsync(fd) != 0) failWrite(path, errno);
}

enum class Linked { linked, exists, notUnnamed, failed };

// Gives the unnamed file `fd` the name `to`; `notUnnamed` where it cannot be named at all
// (neither /proc nor the right to name it by its descriptor), errno set on `failed`.
Linked linkUnnamed(int fd, const fs::path& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int result = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc: by the descriptor itself, which needs the right to read any file.
    if (result != 0 && errno == ENOENT) result = ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
    if (result == 0) return Linked::linked;
    if (errno == EEXIST) return Linked::exists;
    if (errno == ENOENT || hardLinksRefused(errno)) return Linked::notUnnamed;
    return Linked::failed;
}

// Names the unnamed file `fd` with a fresh temporary name beside `path`, empty where it cannot.
std::string nameUnnamed(int fd, const fs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = freshTemporaryName(path).string();
        switch (linkUnnamed(fd, name)) {
        case Linked::linked: return name;
        case Linked::exists: continue;
        case Linked::notUnnamed: return "";
        case Linked::failed: failWrite(path, errno);
        }
    }
    failWrite(path, EEXIST);
}

// Creates a temporary beside `path` by a fresh name, holding its lock: a sweep that took the
// lock between the creation and ours has removed it, and another name is taken.
FileDescriptor createTemporary(const fs::path& path, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = freshTemporaryName(path).string();
        FileDescriptor file(
            openWithRetry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            failWrite(path, errno);
        }
        lockWhole(file.get(), LOCK_EX, FileError::Step::write, path);
        struct stat info{};
        if (::fstat(file.get(), &info) != 0) failWrite(path, errno);
        if (info.st_nlink > 0) return file;
    }
    failWrite(path, EEXIST);
}

// Renames `temporary` over `path`, or removes it and fails.
void renameIntoPlace(const std::string& temporary, const fs::path& path) {
    if (::rename(temporary.c_str(), path.c_str()) == 0) return;
    const int error = errno;
    ::unlink(temporary.c_str());
    failWrite(path, error);
}

// The descriptor of this process that `path` names, when it names one that is open for writing:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N. Opening such a path anew
// would start at offset 0 without O_APPEND, or fail for a socket.
std::optional<int> ownDescriptor(const fs::path& path) {
    std::error_code error;
    const std::string name = fs::absolute(path, error).lexically_normal().string();
    if (error) return std::nullopt;
    std::optional<int> fd;
    if (name == "/dev/stdin") fd = STDIN_FILENO;
    if (name == "/dev/stdout") fd = STDOUT_FILENO;
    if (name == "/dev/stderr") fd = STDERR_FILENO;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        fd = std::stoi(name.substr(prefix.size()));
    }
    // One open for reading only (standard input, say) names the file: it is opened anew.
    if (!fd) return std::nullopt;
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::nullopt;
    return fd;
}

// Writes `text` through a descriptor of a regular file that others share (standard output, say),
// as any output to it is written: at its offset (the end with O_APPEND), which it moves on, so
// that what comes after lands after the text; nothing before or after is cut. Room is reserved
// and the text synced as for a file written in place.
void writeThroughDescriptor(int fd, std::string_view text, const fs::path& path, int endWait) {
    lockWhole(fd, LOCK_EX, FileError::Step::write, path, endWait);
    // The descriptor outlives the write: its lock is given up by hand.
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd};
    struct stat info{};
    if (::fstat(fd, &info) != 0) failWrite(path, errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) failWrite(path, errno);
    const off_t offset = (flags & O_APPEND) != 0 ? info.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) failWrite(path, errno);
    reserveRoom(fd, offset, text.size(), info.st_size, path);
    writeAll(fd, text, path);
    if (::fsync(fd) != 0) failWrite(path, errno);
}

// Opens what is at `path` for writing, not truncated, creating a regular file where nothing is;
// `created` tells whether this open made it. O_NONBLOCK: a FIFO without a reader fails at once,
// and one whose reader never reads cannot hold the write. O_NOCTTY: a terminal at the path does
// not become ours.
int openForWriting(const fs::path& path, bool& created) {
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = openWithRetry(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        const int made = openWithRetry(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (made >= 0) created = true;
        if (made >= 0 || errno != EEXIST) return made;
    }
    // A link to nowhere, which O_EXCL never follows: its target is created as the kernel allows,
    // and whether by us no longer tells.
    return openWithRetry(path.c_str(), flags | O_CREAT, 0666);
}

// Removes the name `path` while it still names the file `fd`.
void removeIfStillNamed(int fd, const fs::path& path) {
    struct stat opened{};
    struct stat named{};
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
        ::unlink(path.c_str());
}

} // namespace

FileError::FileError(Step step, fs::path path, Cause cause, int systemError, std::size_t limit)
    : std::runtime_error(errorText(step, path, cause, systemError, limit)), step_(step), path_(std::move(path)),
      cause_(cause), systemError_(systemError), limit_(limit) {}

std::string readWholeFile(const fs::path& path, const ReadLimits& limits) {
    const auto fail = [&](FileError::Step step, FileError::Cause cause, int error = 0) {
        return FileError(step, path, cause, error, limits.maxBytes);
    };
    // O_NONBLOCK: opening a FIFO that is refused or read without waiting must not wait for a
    // writer.
    int flags = O_RDONLY | O_CLOEXEC;
    if (limits.otherFiles != OtherFiles::read) flags |= O_NONBLOCK;
    if (!limits.followLinks) flags |= O_NOFOLLOW;
    FileDescriptor file(openWithRetry(path.c_str(), flags));
    if (file.get() < 0) throw fail(FileError::Step::open, FileError::Cause::system, errno);

    // The size is only a first check: a file in /proc reports 0, and a file may grow while it
    // is read.
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) throw fail(FileError::Step::read, FileError::Cause::system, errno);
    const bool regular = S_ISREG(info.st_mode);
    if (!regular && limits.otherFiles == OtherFiles::refuse)
        throw fail(FileError::Step::read, FileError::Cause::notRegularFile);
    if (regular && limits.waitForWriter) {
        lockWhole(file.get(), LOCK_SH, FileError::Step::read, path);
        if (::fstat(file.get(), &info) != 0) throw fail(FileError::Step::read, FileError::Cause::system, errno);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (regular && size > limits.maxBytes) throw fail(FileError::Step::read, FileError::Cause::tooLarge);

    std::string content;
    if (regular) content.reserve(size);
    char buffer[65536];
    while (content.size() <= limits.maxBytes) {
        const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, limits.maxBytes + 1 - content.size()));
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw fail(FileError::Step::read, FileError::Cause::system, errno);
        }
    }
    if (content.size() > limits.maxBytes) throw fail(FileError::Step::read, FileError::Cause::tooLarge);
    return content;
}

bool placeWholeFile(const fs::path& path, std::string_view text, const PlaceOptions& options) {
    const mode_t mode = options.mode.value_or(newFileMode());
    removeTemporariesOfTheGone(path);

    // Unnamed until it is whole: nothing is left of it when the process is killed meanwhile. Any
    // failure to make it (a kernel or file system without unnamed files) leaves the named way.
    FileDescriptor unnamed(openWithRetry(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (unnamed.get() >= 0) {
        // Locked before it has a name, so that no sweep takes it for a killed writer's.
        lockWhole(unnamed.get(), LOCK_EX, FileError::Step::write, path);
        fillForPlacing(unnamed.get(), text, mode, path);
        if (!options.replaceExisting) {
            switch (linkUnnamed(unnamed.get(), path)) {
            case Linked::linked: return true;
            case Linked::exists: return false;
            case Linked::notUnnamed: break;
            case Linked::failed: failWrite(path, errno);
            }
        } else if (const std::string temporary = nameUnnamed(unnamed.get(), path); !temporary.empty()) {
            // A rename replaces only from a name, which the file bears for just this moment.
            renameIntoPlace(temporary, path);
            return true;
        }
    }

    // A name beside the target: link and rename work only within one file system.
    std::string temporary;
    FileDescriptor file = createTemporary(path, temporary);
    try {
        fillForPlacing(file.get(), text, mode, path);
    } catch (const FileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (options.replaceExisting) {
        renameIntoPlace(temporary, path);
        return true;
    }
    const int result = ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    // The target, when linked, holds the text.
    ::unlink(temporary.c_str());
    if (result == 0) return true;
    if (error == EEXIST) return false;
    if (hardLinksRefused(error)) return createExclusively(path, text, mode);
    failWrite(path, error);
}

void writeWholeFile(const fs::path& path, std::string_view text, int endWait) {
    if (const std::optional<int> own = ownDescriptor(path)) {
        struct stat info{};
        if (::fstat(*own, &info) != 0) failWrite(path, errno);
        if (S_ISREG(info.st_mode)) return writeThroughDescriptor(*own, text, path, endWait);
        if (S_ISSOCK(info.st_mode)) return writeAll(*own, text, path, endWait, true);
        // A pipe, FIFO, terminal or device is opened anew below, non-blocking without changing
        // the mode of a descriptor that others share.
    }
    for (int attempt = 0;; ++attempt) {
        bool created = false;
        FileDescriptor file(openForWriting(path, created));
        if (file.get() < 0) failWrite(path, errno);
        struct stat info{};
        if (::fstat(file.get(), &info) != 0) failWrite(path, errno);
        if (!S_ISREG(info.st_mode)) {
            writeAll(file.get(), text, path, endWait);
            if (::close(file.release()) != 0 && errno != EINTR) failWrite(path, errno);
            return;
        }
        try {
            // One writer at a time; a reader that waits for writers sees the old text or the new.
            lockWhole(file.get(), LOCK_EX, FileError::Step::write, path, endWait);
            if (::fstat(file.get(), &info) != 0) failWrite(path, errno);
            // Removed meanwhile by a writer that had created it and failed: the name is open again.
            if (info.st_nlink == 0 && attempt < 100) continue;
            writeInPlace(file.get(), text, info.st_size, path);
        } catch (const FileError&) {
            if (created) removeIfStillNamed(file.get(), path);
            throw;
        }
        if (::close(file.release()) != 0 && errno != EINTR) failWrite(path, errno);
        return;
    }
}

} // namespace plr
