#pragma once

#include "plr/Client/JSONWriter.hpp"

#include <chrono>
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

// The whole file; throws FlowFileError when it cannot be opened or read. `nonBlocking` opens a
// FIFO without waiting for a writer.
std::string readFileText(const std::filesystem::path& path, bool nonBlocking = false);

// Replaces the file's content in place (created when missing); throws FlowFileError.
void writeFileText(const std::filesystem::path& path, std::string_view text);

// Parses JSON text whose nesting stays within the program's limit; throws FlowFileError whose
// text begins with `what` and goes on with the reader's description.
JSON parseJSONText(std::string_view text, std::string_view what);

// The log's steps in file order. A missing, unreadable or non-UTF-8 log has none; a line that
// is not JSON throws FlowFileError, one that is not an object CLIError::decodeError.
std::vector<JSON> readRecordedSteps(const std::filesystem::path& log);

} // namespace plr
