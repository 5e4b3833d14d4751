/*
 * Reads a whole regular file under a size limit, and replaces a file atomically through a
 * temporary file in the same folder and a rename. Both work on raw POSIX descriptors held by
 * FileDescriptor, repeat calls that a signal interrupts (EINTR), and report failures as
 * std::runtime_error through fail.
 */
#include "plr/Skill/SkillFiles.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr {
namespace {

// The message looks like "could not read /some/path: No such file or directory", built from
// errno's strerror text.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

int openWithRetry(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

std::string readRegularFile(const std::filesystem::path& path, const ReadLimits& limits) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // O_NOFOLLOW makes open fail when the last component of the path is a symbolic link.
    if (!limits.followLinks) flags |= O_NOFOLLOW;
    FileDescriptor file(openWithRetry(path.c_str(), flags));
    if (file.get() < 0) fail("could not read", path, errno);

    struct stat info{};
    // The checks run fstat on the descriptor already opened, not on the path, so they apply to the
    // very file that is read.
    if (::fstat(file.get(), &info) != 0) fail("could not read", path, errno);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("could not read " + path.string() + ": not a regular file");
    const auto tooLarge = [&] {
        return std::runtime_error("could not read " + path.string() + ": larger than " +
                                  std::to_string(limits.maxBytes) + " bytes");
    };
    // A size that is already too large is refused before any byte is read.
    if (static_cast<std::size_t>(info.st_size) > limits.maxBytes) throw tooLarge();

    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("could not read", path, errno);
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(n) > limits.maxBytes) throw tooLarge();
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& content) {
    // For "SKILL.md" the pattern is ".SKILL.md.XXXXXX" in the same folder, so the final rename
    // stays within one file system.
    std::string name = ".";
    name.append(path.filename().string()).append(".XXXXXX");
    std::string pattern = (path.parent_path() / name).string();
    // mkostemp writes the random name into `pattern` in place, so `temporary` below is the real
    // file.
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) fail("could not write", path, errno);
    const std::filesystem::path temporary = pattern;

    // After release(), FileDescriptor no longer owns the descriptor, so it is closed here exactly
    // once, the temporary file is removed, and the error is thrown.
    const auto abandon = [&](int error) {
        ::close(file.release());
        ::unlink(temporary.c_str());
        fail("could not write", path, error);
    };

    // mkstemp creates the file for its owner only; give it the mode of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(file.get(), 0666 & ~mask) != 0) abandon(errno);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the new name never points at content that is not yet on
    // disk.
    if (::fsync(file.get()) != 0) abandon(errno);
    if (::close(file.release()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("could not write", path, error);
    }
    // rename replaces `path` as one step. If `path` is a symbolic link, the link itself is
    // replaced.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("could not write", path, error);
    }
}

} // namespace plr
