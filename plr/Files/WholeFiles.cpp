#include "plr/Files/WholeFiles.hpp"

#include "plr/Files/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Writes all of `text`. A descriptor opened with O_NONBLOCK on a pipe, FIFO or terminal is
// given up on when its reader takes nothing for maxWriteWait, or when `endWait` becomes
// readable while it waits; the wait starts again after every write it took, so a slow but
// steady reader gets everything.
void writeAll(int fd, std::string_view text, const fs::path& path, int endWait = -1) {
    auto deadline = std::chrono::steady_clock::now() + maxWriteWait;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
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

// Writes all of `text` into a regular file from its start, then cuts it to the text's length.
// Room for the whole text is reserved before the first byte is overwritten: a full disk, a quota
// or a file-size limit then fails with the old content whole.
void writeInPlace(int fd, std::string_view text, const fs::path& path) {
    if (!text.empty()) {
        int reserved;
        do {
            reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(text.size()));
        } while (reserved != 0 && errno == EINTR);
        // A file system that cannot reserve (some network and FUSE ones) is written regardless:
        // there a full disk may cut the old content, as any in-place write may. So may one that
        // writes every overwritten block anew (btrfs), whose reservation covers only the growth.
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) failWrite(path, errno);
    }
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

// ".NAME.PID.": the beginning of the temporary names of the file NAME made by process PID.
std::string temporaryPrefix(const fs::path& path, pid_t pid) {
    return "." + path.filename().string() + "." + std::to_string(pid) + ".";
}

// A temporary is named only between its write and its rename (or, where the file system has no
// unnamed files, for the whole write): a process killed then leaves it behind. Its name says
// whose it was, and one whose process is gone is removed.
void removeTemporariesOfTheGone(const fs::path& path) {
    const std::string stem = "." + path.filename().string() + ".";
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
        const std::size_t digitsEnd = name.find('.', stem.size());
        if (digitsEnd == std::string::npos || digitsEnd == stem.size() || digitsEnd > stem.size() + 9 ||
            name.size() != digitsEnd + 7)
            continue;
        const std::string digits = name.substr(stem.size(), digitsEnd - stem.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(AT_FDCWD, entry->path().c_str(), 0);
    }
}

// Fills a file made for placing: its mode, all of `text`, on disk before it is named.
void fillForPlacing(int fd, std::string_view text, mode_t mode, const fs::path& path) {
    // Created files get the umask's mode, and mkstemp's are for their owner only.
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
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const fs::path prefix = path.parent_path() / temporaryPrefix(path, ::getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix.string();
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        switch (linkUnnamed(fd, name)) {
        case Linked::linked: return name;
        case Linked::exists: continue;
        case Linked::notUnnamed: return "";
        case Linked::failed: failWrite(path, errno);
        }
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
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    FileDescriptor unnamed(openWithRetry(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (unnamed.get() >= 0) {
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
    std::string temporary = (folder / (temporaryPrefix(path, ::getpid()) + "XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) failWrite(path, errno);
    try {
        fillForPlacing(file.get(), text, mode, path);
        if (::close(file.release()) != 0) failWrite(path, errno);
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
    // One open, as the kernel finds the path: it follows links with its own protections, opens
    // /dev/stdout and /proc/self/fd/N anew whatever they stand for, and creates a missing file.
    // Not truncated: the old content stays until the new one is sure to fit. O_NONBLOCK: a FIFO
    // without a reader fails at once, and one whose reader never reads cannot hold the write.
    // O_NOCTTY: a terminal at the path does not become ours.
    FileDescriptor file(
        openWithRetry(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (file.get() < 0) failWrite(path, errno);
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) failWrite(path, errno);
    if (S_ISREG(info.st_mode))
        writeInPlace(file.get(), text, path);
    else
        writeAll(file.get(), text, path, endWait);
    if (::close(file.release()) != 0 && errno != EINTR) failWrite(path, errno);
}

} // namespace plr
