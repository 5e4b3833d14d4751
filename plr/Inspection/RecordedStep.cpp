#include "plr/Inspection/RecordedStep.hpp"

#include "GatewayCore/Constants.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace plr {

namespace {

// Far above any state file that record writes; a bigger one (or a link to an endless device)
// is not read to its end.
constexpr std::size_t maxStateFileBytes = 16 * 1024 * 1024;

// The whole file, or nothing when it cannot be opened or read to its end (a directory, a
// permission problem, a vanished file) or holds more than maxStateFileBytes.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    int fd;
    do {
        // O_NONBLOCK: a FIFO in the file's place must not keep the command waiting for a writer.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;

    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > maxStateFileBytes) {
                ::close(fd);
                return std::nullopt;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

// O_APPEND makes the kernel place each write at the current end of the file, and a single
// write() of the whole line keeps lines from concurrent processes whole without any lock.
// O_CREAT without O_TRUNC recreates a deleted log but never empties one another process has
// just created.
void appendLine(const std::string& logPath, const std::string& line) {
    int fd;
    do {
        // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of hanging the command.
        fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;

    // EINTR means nothing was written, so retrying still lands the line in one piece. A
    // short write is not continued: a second write could interleave with another process.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

void appendRecordedStepOrStop(const JSON& step) {
    // Checked before anything else so that a disabled journal never touches the disk.
    if (const char* disabled = std::getenv("PLR_DISABLE_RECORDING");
        disabled != nullptr && std::strcmp(disabled, "1") == 0) {
        return;
    }

    // Read afresh on every call: the recording may have started or stopped in another process.
    const std::optional<std::string> stateText = readWholeFile(plrStateDirectory() / "recording.json");
    // The whole file is the JSON text: the reader would stop at a NUL byte and ignore the rest.
    if (!stateText || stateText->find('\0') != std::string::npos) return;

    const JSON state = JSON::parse(*stateText, nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) return;

    const auto stateTab = state.find("tabId");
    if (stateTab == state.end()) return;
    const std::optional<std::int64_t> recordedTab = exactInt64(*stateTab);
    if (!recordedTab) return;

    const auto stepTab = step.find("tabId");
    if (stepTab == step.end()) return;
    const std::optional<std::int64_t> tab = exactInt64(*stepTab);
    if (!tab || *tab != *recordedTab) return;

    const auto logPath = state.find("logPath");
    if (logPath == state.end() || !logPath->is_string()) return;

    JSON entry = step;
    entry.erase("tabId");
    // Throws JSONWriteError for a step with no JSON text; the caller swallows it.
    const std::string line = writeJSON(entry, JSONStyle::compact) + "\n";

    appendLine(logPath->get_ref<const std::string&>(), line);
}

} // namespace

std::filesystem::path plrStateDirectory() {
    // Absolute even for a relative $HOME: the recording's log path is read from other directories.
    std::filesystem::path directory = std::filesystem::absolute(PLRConstants::homeDirectory() / ".plr");
    std::filesystem::create_directories(directory);
    return directory;
}

void appendRecordedStep(const JSON& step) {
    // A side channel: whatever goes wrong, the calling command carries on as if no recording
    // were running.
    try {
        appendRecordedStepOrStop(step);
    } catch (...) {
    }
}

} // namespace plr
