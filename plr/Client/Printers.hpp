#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/RawJSON.hpp"

#include <optional>
#include <string_view>

namespace plr {

// Writes a result to standard output, pretty-printed; no value prints "null", a top-level
// text is printed unchanged.
void printJSON(const std::optional<JSON>& value);

// The same output for a result read by UDSClient::callRaw, written in chunks as it is made.
void printJSON(const RawResult& result);

// Writes an error object to standard error, pretty-printed, in one unbuffered write.
void printErrorJSON(const JSON& object);

// The error-report convention: print the object with printErrorJSON, then end with status 1.
[[noreturn]] void reportError(const JSON& object);

// A plain-text line on standard error, then status 1.
[[noreturn]] void reportErrorLine(std::string_view line);

// Writes text to standard output as it stands (buffered like printJSON). Every write to
// standard output goes through here, so that a failed one is remembered for
// flushStandardOutput; once one has failed, the rest of the output is dropped.
void printText(std::string_view text);

// Writes out what standard output still buffers. Throws std::runtime_error ("Cannot write
// standard output: " and the system's reason) when that or any earlier write to it failed: a
// result that was not written is lost.
void flushStandardOutput();

} // namespace plr
