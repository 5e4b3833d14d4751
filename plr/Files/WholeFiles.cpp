#include "plr/Files/WholeFiles.hpp"

#include "plr/Files/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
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
// given up on when its reader takes nothing for maxWriteWait; the wait starts again after
// every write it took, so a slow but steady reader gets everything.
void writeAll(int fd, std::string_view text, const fs::path& path) {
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
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) failWrite(path, errno);
    }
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

// The end of the chain of symbolic links that starts at `path` (also a dangling one).
fs::path followLinks(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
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
    // A hidden name beside the target: link and rename work only within one file system.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) failWrite(path, errno);

    try {
        // mkstemp creates the file for its owner only.
        if (::fchmod(file.get(), mode) != 0) failWrite(path, errno);
        writeAll(file.get(), text, path);
        if (::fsync(file.get()) != 0) failWrite(path, errno);
        if (::close(file.release()) != 0) failWrite(path, errno);
    } catch (const FileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    const int result = options.replaceExisting ? ::rename(temporary.c_str(), path.c_str())
                                               : ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    // After a rename nothing is left to remove; after a link the target holds the text.
    if (!(result == 0 && options.replaceExisting)) ::unlink(temporary.c_str());
    if (result == 0) return true;
    if (!options.replaceExisting) {
        if (error == EEXIST) return false;
        if (hardLinksRefused(error)) return createExclusively(path, text, mode);
    }
    failWrite(path, error);
}

void writeWholeFile(const fs::path& path, std::string_view text) {
    const fs::path target = followLinks(path);
    struct stat info{};
    const bool exists = ::lstat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) failWrite(path, errno);
    // A folder closed to us has no room for a file beside: a file there that we may write is
    // then written in place, as it was before.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const bool noRoomBeside = exists && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 &&
                              errno == EACCES;
    if (!exists || (S_ISREG(info.st_mode) && !noRoomBeside)) {
        PlaceOptions options;
        if (exists) options.mode = info.st_mode & 07777;
        try {
            placeWholeFile(target, text, options);
        } catch (const FileError& error) {
            // Named as given, not as the link's target.
            throw FileError(FileError::Step::write, path, error.cause(), error.systemError(), error.limit());
        }
        return;
    }
    // O_NONBLOCK: a FIFO without a reader fails at once, and one whose reader never reads
    // cannot hold the write.
    FileDescriptor file(openWithRetry(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) failWrite(path, errno);
    writeAll(file.get(), text, path);
    if (::close(file.release()) != 0 && errno != EINTR) failWrite(path, errno);
}

} // namespace plr
