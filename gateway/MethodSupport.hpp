// What the stand-in gateway's method handlers share: their error, the readers of a request's
// parameters and a few small helpers. Internal to the gateway.
#pragma once

#include "GatewayCore/Protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace plr::gateway::handling {

using GatewayCore::ErrorPayload;
using nlohmann::json;

// An answer of the "error" kind, thrown from inside a handler.
class MethodError {
public:
    explicit MethodError(ErrorPayload payload) : payload_(std::move(payload)) {}
    const ErrorPayload& payload() const { return payload_; }

private:
    // fail and badParams throw this so a handler can stop at any depth with an error payload.
    ErrorPayload payload_;
};

// Marked noreturn, so callers can place it where a value or return would otherwise be needed, as
// networkTab does after its search loop.
[[noreturn]] inline void fail(const std::string& code, const std::string& message) {
    throw MethodError(ErrorPayload(code, message));
}

[[noreturn]] inline void badParams(const std::string& message) { fail("bad_params", message); }
// Describe's default listing size, which a click by id resolves against unless told otherwise.
constexpr std::int64_t kDefaultListingLimit = 80;

// The bytes of `text` written as a JSON string, quotes included.
std::size_t jsonTextBytes(std::string_view text);
// The bytes of `value` written compactly.
std::size_t jsonBytes(const json& value);

inline const json* param(const json& params, const char* key) {
    const auto it = params.find(key);
    // A JSON null is treated as absent, so {"limit": null} takes the default just as a missing key
    // does.
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> optText(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    // A present value of the wrong type is refused, not ignored.
    if (!value->is_string()) badParams(std::string(key) + " must be a string");
    return value->get<std::string>();
}

inline std::string requireText(const json& params, const char* key) {
    auto value = optText(params, key);
    if (!value) badParams(std::string(key) + " is required");
    return *value;
}

inline std::optional<std::int64_t> optInt(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    // Refuses fractions such as 1.5, and unsigned values above INT64_MAX, which would wrap when
    // read as a signed 64-bit value.
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        badParams(std::string(key) + " must be an integer");
    return value->get<std::int64_t>();
}

inline std::optional<double> optNumber(const json& params, const char* key) {
    const json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) badParams(std::string(key) + " must be a number");
    // Accepts integers as well as fractions and reads both as double.
    return value->get<double>();
}

inline double requireNumber(const json& params, const char* key) {
    auto value = optNumber(params, key);
    if (!value) badParams(std::string(key) + " is required");
    return *value;
}

inline bool optBool(const json& params, const char* key, bool fallback) {
    const json* value = param(params, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) badParams(std::string(key) + " must be true or false");
    return value->get<bool>();
}

// Absent takes the fallback; zero is allowed.
inline std::int64_t nonNegative(std::optional<std::int64_t> value, std::int64_t fallback, const char* key) {
    const std::int64_t result = value.value_or(fallback);
    if (result < 0) badParams(std::string(key) + " must not be negative");
    return result;
}

inline char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Compares the sizes first, then byte by byte after tolower, so only single-byte letters fold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// "NxM": columns by rows.
inline std::pair<int, int> parseGrid(const std::string& grid) {
    // Splits at the first x or X, and each side must be only digits from 1 to 1000. "12x8" gives
    // (12, 8); "10x", "0x5" and "10x10x2" are refused, the last because "10x2" is not all read.
    const auto x = grid.find_first_of("xX");
    auto number = [&](std::string_view digits) {
        int value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || value < 1 || value > 1000)
            badParams("grid must look like 10x10 (columns x rows, 1 to 1000 each)");
        return value;
    };
    if (x == std::string::npos) badParams("grid must look like 10x10 (columns x rows, 1 to 1000 each)");
    const std::string_view text(grid);
    return {number(text.substr(0, x)), number(text.substr(x + 1))};
}

inline json point(double x, double y) { return {{"x", x}, {"y", y}}; }

} // namespace plr::gateway::handling
