/*
 * Builds each CLIError's description once, at construction, as its kind's fixed prefix followed by
 * its text, so what() and errorDescription() both return that one stored string.
 */
#include "plr/Client/Errors.hpp"

namespace plr {
namespace {

const char* prefix(CLIError::Kind kind) {
    switch (kind) {
    case CLIError::Kind::gatewayNotRunning: return "Gateway not running: ";
    case CLIError::Kind::ioError: return "I/O error: ";
    case CLIError::Kind::decodeError: return "Decode error: ";
    case CLIError::Kind::responseError: return "Response error: ";
    }
    return "";
}

} // namespace

CLIError::CLIError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(prefix(kind) + text_) {}

} // namespace plr
