#include "plr/Flows/FlowFiles.hpp"

#include "GatewayCore/JSONLimits.hpp"
#include "GatewayCore/Protocol.hpp"
#include "plr/Client/Errors.hpp"

#include <utf8proc.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr {
namespace {

std::string systemErrorText(const char* action, const std::filesystem::path& path, int error) {
    return std::string(action) + " " + path.string() + ": " + std::strerror(error);
}

// Deeper nesting than the limit is refused before the tree is built: copying and writing a
// tree recurse once per level.
void checkNesting(std::string_view text, std::string_view what) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > GatewayCore::maxJSONNesting)
                throw FlowFileError(std::string(what) + ": nesting deeper than " +
                                    std::to_string(GatewayCore::maxJSONNesting) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

bool validUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 0) return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

// Writes all of `text` to a descriptor opened with O_NONBLOCK, waiting at most maxWriteWait in
// all for a pipe, FIFO or terminal to take it (a regular file takes every write at once). Closes
// `fd` and throws FlowFileError naming `path` on failure.
void writeAllBounded(int fd, std::string_view text, const std::filesystem::path& path) {
    const auto fail = [&](const std::string& description) {
        ::close(fd);
        throw FlowFileError("Cannot write " + path.string() + ": " + description);
    };
    const auto deadline = std::chrono::steady_clock::now() + maxWriteWait;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::strerror(errno));

        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            fail("its reader did not take it within " + std::to_string(maxWriteWait.count()) + " seconds");
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail(std::strerror(errno));
    }
}

} // namespace

std::string recordingTimestamp(std::chrono::system_clock::time_point time) {
    return GatewayCore::formatISO8601(std::chrono::floor<std::chrono::seconds>(time));
}

std::string flowName(std::string_view out, const std::optional<std::string>& name) {
    if (name) return *name;
    std::string_view component = out;
    while (component.size() > 1 && component.back() == '/') component.remove_suffix(1);
    if (const auto slash = component.rfind('/'); slash != std::string_view::npos && component.size() > 1)
        component.remove_prefix(slash + 1);
    if (const auto dot = component.rfind('.'); dot != std::string_view::npos) component = component.substr(0, dot);
    return std::string(component);
}

std::string freshRecordingLogName() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return std::string("recording-") + text + ".jsonl";
}

std::string readFileText(const std::filesystem::path& path, bool nonBlocking) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FlowFileError(systemErrorText("Cannot open", path, errno));
    const auto fail = [&](const std::string& text) {
        ::close(fd);
        throw FlowFileError(text);
    };
    const auto failTooLarge = [&] {
        ::close(fd);
        throw FileTooLargeError("Cannot read " + path.string() + ": it holds more than " +
                                std::to_string(maxFlowFileBytes) + " bytes");
    };

    // The size is only a first check: a file in /proc reports 0 and a log may grow while it is
    // read. Every file is read to its end, one byte beyond the bound at most, so that one that
    // keeps growing (or an endless device) still ends.
    struct stat info{};
    if (::fstat(fd, &info) != 0) fail(systemErrorText("Cannot read", path, errno));
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maxFlowFileBytes) failTooLarge();

    std::string content;
    char buffer[65536];
    while (content.size() <= maxFlowFileBytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, maxFlowFileBytes + 1 - content.size()));
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fail(systemErrorText("Cannot read", path, errno));
        }
    }
    if (content.size() > maxFlowFileBytes) failTooLarge();
    ::close(fd);
    return content;
}

void writeFileText(const std::filesystem::path& path, std::string_view text) {
    int fd;
    do {
        // O_NONBLOCK: a FIFO in the file's place fails at once when it has no reader, and one
        // whose reader never reads cannot hold the stop in a write.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FlowFileError(systemErrorText("Cannot write", path, errno));
    writeAllBounded(fd, text, path);
    if (::close(fd) != 0 && errno != EINTR) throw FlowFileError(systemErrorText("Cannot write", path, errno));
}

bool placeFileText(const std::filesystem::path& path, std::string_view text, bool replaceExisting) {
    // A hidden name beside the target: link and rename work only within one file system.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw FlowFileError(systemErrorText("Cannot write", path, errno));
    try {
        writeAllBounded(fd, text, path);
    } catch (const FlowFileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    int result = ::close(fd);
    if (result == 0) result = replaceExisting ? ::rename(temporary.c_str(), path.c_str())
                                              : ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    // After a rename there is nothing left to remove; after a link the target holds the text.
    if (!(result == 0 && replaceExisting)) ::unlink(temporary.c_str());
    if (result == 0) return true;
    if (error == EEXIST && !replaceExisting) return false;
    throw FlowFileError(systemErrorText("Cannot write", path, error));
}

JSON parseJSONText(std::string_view text, std::string_view what) {
    // The reader would take a NUL byte for the end of the text and ignore what follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw FlowFileError(std::string(what) + ": unexpected input at byte " + std::to_string(nul + 1));
    checkNesting(text, what);
    try {
        return JSON::parse(text);
    } catch (const JSON::exception& error) {
        // In our own words: the library's texts name its internals.
        std::string description = "it cannot be read";
        if (text.empty())
            description = "the text is empty";
        else if (const auto* parseError = dynamic_cast<const JSON::parse_error*>(&error))
            description = "unexpected input at byte " + std::to_string(parseError->byte);
        else if (dynamic_cast<const JSON::out_of_range*>(&error))
            description = "a number is out of range";
        throw FlowFileError(std::string(what) + ": " + description);
    }
}

std::vector<JSON> readRecordedSteps(const std::filesystem::path& log) {
    std::string text;
    try {
        // Non-blocking: a FIFO in the log's place reads as empty instead of stopping the stop.
        text = readFileText(log, /*nonBlocking=*/true);
    } catch (const FileTooLargeError&) {
        throw;
    } catch (const FlowFileError&) {
        return {};
    }
    // A last piece without its line feed is a step that another process is still appending
    // (the read may also have cut it inside a character): it is not part of the recording yet.
    const auto lastLineFeed = text.rfind('\n');
    std::string_view rest(text.data(), lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
    if (!validUTF8(rest)) return {};

    std::vector<JSON> steps;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.empty()) continue;

        JSON step = parseJSONText(line, "The recording log " + log.string() + " holds a line that is not JSON");
        if (!step.is_object()) throw CLIError::decodeError("invalid recorded step");
        steps.push_back(std::move(step));
    }
    return steps;
}

} // namespace plr
