#include "plr/Flows/FlowFiles.hpp"

#include "GatewayCore/JSONLimits.hpp"
#include "GatewayCore/Protocol.hpp"
#include "plr/Client/Errors.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace plr {
namespace {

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

ReadLimits flowReadLimits(OtherFiles otherFiles) {
    return {.followLinks = true, .maxBytes = maxFlowFileBytes, .otherFiles = otherFiles};
}

void throwInFlowWords(const FileError& error) {
    std::string text = error.step() == FileError::Step::open   ? "Cannot open "
                       : error.step() == FileError::Step::read ? "Cannot read "
                                                               : "Cannot write ";
    text += error.path().string() + ": ";
    switch (error.cause()) {
    case FileError::Cause::tooLarge:
        throw FileTooLargeError(text + "it holds more than " + std::to_string(error.limit()) + " bytes");
    case FileError::Cause::slowReader:
        throw FlowFileError(text + "its reader did not take it within " + std::to_string(error.limit()) + " seconds");
    case FileError::Cause::waitEnded:
        throw FlowFileError(text + "a second stop signal ended the wait for its reader");
    case FileError::Cause::lockedTooLong:
        throw FlowFileError(text + "another process held it locked for " + std::to_string(error.limit()) + " seconds");
    case FileError::Cause::lockWaitEnded:
        throw FlowFileError(text + "a second stop signal ended the wait for another process's lock");
    case FileError::Cause::notRegularFile: throw FlowFileError(text + "not a regular file");
    case FileError::Cause::system: break;
    }
    throw FlowFileError(text + std::strerror(error.systemError()));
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
        text = inFlowWords([&] { return readWholeFile(log, flowReadLimits(OtherFiles::readWithoutWaiting)); });
    } catch (const FileTooLargeError&) {
        throw;
    } catch (const FlowFileError&) {
        return {};
    }
    // A last piece without its line feed is a step that another process is still appending
    // (the read may also have cut it inside a character): it is not part of the recording yet.
    // The JSON reader checks each line's UTF-8.
    const auto lastLineFeed = text.rfind('\n');
    std::string_view rest(text.data(), lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);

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
