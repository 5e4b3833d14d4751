#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Files/WholeFiles.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The files of a recording: the state file, the recording log and the flow file.
namespace plr {

// A file that cannot be read, written or parsed; the text names the path and the cause.
class FlowFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds.
std::string recordingTimestamp(std::chrono::system_clock::time_point time);

// `name` when given (also empty), else the last component of `out` as typed without its
// extension (the last "." and what follows).
std::string flowName(std::string_view out, const std::optional<std::string>& name);

// "recording-" + a fresh upper-case UUID + ".jsonl".
std::string freshRecordingLogName();

// A file that holds more than maxFlowFileBytes.
class FileTooLargeError : public FlowFileError {
public:
    using FlowFileError::FlowFileError;
};

// The most a flow file or a recording log may hold: far beyond any recording, and a bound on
// what a log that keeps growing, or a link to an endless device, can make us read.
inline constexpr std::size_t maxFlowFileBytes = 64 * 1024 * 1024;

// The bound of the flow commands' reads.
ReadLimits flowReadLimits(OtherFiles otherFiles);

// A FileError in the flow commands' words ("Cannot open PATH: ...", "Cannot read", "Cannot
// write"): FileTooLargeError for a file beyond the bound, else FlowFileError.
[[noreturn]] void throwInFlowWords(const FileError& error);

// Runs a file operation, its FileError reworded by throwInFlowWords.
template <class Operation>
auto inFlowWords(Operation&& operation) {
    try {
        return operation();
    } catch (const FileError& error) {
        throwInFlowWords(error);
    }
}

// Parses JSON text (all of it: a NUL byte anywhere makes it invalid) whose nesting stays within
// the program's limit; throws FlowFileError whose text begins with `what` and goes on with the
// reader's description.
JSON parseJSONText(std::string_view text, std::string_view what);

// The log's steps in file order. A last piece without its line feed is a step still being
// appended and is left out. A missing or unreadable log has none; one that holds more than
// maxFlowFileBytes throws FileTooLargeError, a line that is not JSON (also not UTF-8)
// FlowFileError, one that is not an object CLIError::decodeError.
std::vector<JSON> readRecordedSteps(const std::filesystem::path& log);

} // namespace plr
