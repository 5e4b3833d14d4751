#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plr {

using JSON = nlohmann::json;

enum class JSONStyle { compact, pretty };

// Raised for a value that has no JSON text: a non-finite number or text that is not UTF-8.
class JSONWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one writer behind every JSON text the program writes: keys in byte order, "/" written
// as "\/", non-ASCII as UTF-8, doubles in their shortest round-trip form. Pretty output
// indents by two spaces and separates keys from values by " : ". No trailing newline.
std::string writeJSON(const JSON& value, JSONStyle style);

// Appends `text`, which must be valid UTF-8, as a quoted JSON string in the writer's form: runs
// without anything to escape are copied as they stand.
void appendJSONString(std::string& out, std::string_view text);

// The value as a signed 64-bit integer when it is a JSON number with exactly that value.
std::optional<std::int64_t> exactInt64(const JSON& value);

} // namespace plr
