#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

// Whole-file reads within a bound; whole-file writes placed in one step, or in place.
namespace plr {

// A file that could not be read or written. what() says "could not read PATH: CAUSE" (or
// write); callers with their own wording build it from the parts.
class FileError : public std::runtime_error {
public:
    enum class Step { open, read, write };
    enum class Cause {
        system,          // systemError() holds the errno value
        notRegularFile,  // a directory, a FIFO, a device, or a link not to be followed
        tooLarge,        // more than limit() bytes
        slowReader,      // a pipe, FIFO or terminal whose reader took nothing for limit() seconds
        waitEnded,       // the wait for such a reader was ended from outside (a stop signal)
        lockedTooLong,   // another process held the file's lock for limit() seconds
        lockWaitEnded,   // the wait for that lock was ended from outside (a stop signal)
    };

    FileError(Step step, std::filesystem::path path, Cause cause, int systemError = 0, std::size_t limit = 0);

    Step step() const { return step_; }
    const std::filesystem::path& path() const { return path_; }
    Cause cause() const { return cause_; }
    int systemError() const { return systemError_; }
    std::size_t limit() const { return limit_; }

private:
    Step step_;
    std::filesystem::path path_;
    Cause cause_;
    int systemError_;
    std::size_t limit_;
};

// What a read does with a file that is not a regular file.
enum class OtherFiles {
    refuse,              // FileError notRegularFile; opening a FIFO never waits for a writer
    read,                // read to its end, waiting for a FIFO's writer
    readWithoutWaiting,  // read what is there: a FIFO without a writer reads as empty
};

struct ReadLimits {
    bool followLinks = true;
    std::size_t maxBytes = 64 * 1024 * 1024;
    OtherFiles otherFiles = OtherFiles::refuse;
    // A regular file is read under the lock that writeWholeFile holds while it writes, so that
    // the read sees the whole text before or after that write.
    bool waitForWriter = false;
};

// The file's bytes up to its end, also of a regular file that reports a size of 0 (as those in
// /proc do) and of one that grows while it is read: never more than maxBytes + 1 are read, so
// that an endless device ends too. Throws FileError.
std::string readWholeFile(const std::filesystem::path& path, const ReadLimits& limits = {});

// The longest a write to a pipe, FIFO or terminal waits for its reader to take anything.
inline constexpr std::chrono::seconds maxWriteWait{5};

// The longest a write or a read waits for the lock of another process that writes the file.
inline constexpr std::chrono::seconds maxLockWait{30};

struct PlaceOptions {
    // Renamed over whatever is at the path (a symbolic link itself, not its target); else put
    // in place only where nothing is.
    bool replaceExisting = true;
    // The file's mode; by default that of any new file (0666 less the umask).
    std::optional<mode_t> mode = std::nullopt;
};

// Puts a file holding exactly `text` at `path` in one step, so that no reader ever sees it
// partly written: written unnamed in the folder (O_TMPFILE) and linked into place, or renamed
// over what is there from a name that it bears only for that moment. Where the file system has
// no unnamed files it is written under a temporary name beside. A temporary's name is one only
// this function makes, and its writer holds a lock on it while it lives: one left behind by a
// process that is gone (whatever its pid namespace) is removed by the next placing of that file,
// and nothing else is. Without replaceExisting returns false when anything is at `path`; where
// the file system has no hard links the file is then created by its name, exclusively. Throws
// FileError (write) naming `path`; nothing of a failed placing is left behind.
bool placeWholeFile(const std::filesystem::path& path, std::string_view text, const PlaceOptions& options = {});

// Makes `text` the whole content of what is at `path`, opened once for writing as open(2)
// finds it (links followed by the kernel, with its protections), created with the mode of any
// new file when nothing is there. A regular file is written in place under an exclusive lock
// (flock), keeping its inode, owner, group, mode and links: room for the whole text is reserved
// first, so that a full disk, a quota or a file-size limit fails with the old content and size
// whole (where the file system cannot reserve, it is written regardless); then it is written
// from the start, cut to the text's length and synced to disk. A file that this call created is
// removed again when its write fails. A path that names one of this process's own descriptors
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through that descriptor, at
// its offset and in its mode, as any output to it is. A FIFO, a pipe, a socket, a device or a
// terminal is written as a stream, and fails when its reader takes nothing for maxWriteWait (a
// FIFO without a reader fails at once) or, with `endWait` (a descriptor, -1 for none), when that
// becomes readable while the write waits, also for another writer's lock. Throws FileError
// (write) naming `path`.
void writeWholeFile(const std::filesystem::path& path, std::string_view text, int endWait = -1);

} // namespace plr
