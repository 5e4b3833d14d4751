#pragma once

#include <exception>
#include <string>

namespace plr {

// The program's own failures; the frame prints their description after "Error: ".
class CLIError : public std::exception {
public:
    enum class Kind { gatewayNotRunning, ioError, decodeError, responseError };

    static CLIError gatewayNotRunning(std::string text) { return {Kind::gatewayNotRunning, std::move(text)}; }
    static CLIError ioError(std::string text) { return {Kind::ioError, std::move(text)}; }
    static CLIError decodeError(std::string text) { return {Kind::decodeError, std::move(text)}; }
    static CLIError responseError(std::string text) { return {Kind::responseError, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CLIError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

// Ends the process with `code` and no further output; thrown after a command has printed its
// own report.
struct ExitStatus {
    int code;
};

} // namespace plr
