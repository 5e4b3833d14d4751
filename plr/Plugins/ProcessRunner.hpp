#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plr {

// Runs `executable` with `arguments` (no shell), inheriting the environment, the working
// directory and standard input; standard output and standard error share one pipe that is
// drained while the child runs. Returns the output as UTF-8 text (empty when it is not UTF-8)
// trimmed of white space and line breaks at both ends. Throws std::system_error when the child
// cannot be started and CLIError::ioError with the trimmed output when it does not exit with 0.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments);

// The same with exactly `environment` ("NAME=value" entries) in place of this process's.
std::string runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment);

// Text without the white space and line breaks at its ends (Unicode space separators, tab,
// line feed to carriage return, next line, line and paragraph separators).
std::string trimmedText(std::string_view text);

} // namespace plr
