/*
 * Turns an nlohmann JSON tree into text by recursion: writeValue switches on each value's type,
 * writes scalars at once, and recurses into array elements and object members one depth deeper,
 * which pretty style turns into two spaces of indent per level. Every string, keys included, is
 * checked as UTF-8 before it is escaped, and writeJSON builds into a local string, so a
 * JSONWriteError leaves the caller no partial text. exactInt64 stands apart, reading a number back
 * as a signed 64-bit integer.
 */
#include "plr/Client/JSONWriter.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace plr {
namespace {

// appendEscapedText's output for a growing string.
struct StringOutput {
    std::string& out;
    void appendRun(const char* bytes, std::size_t count) { out.append(bytes, count); }
    void appendEscape(unsigned char c) { out.append(jsonEscapes.text[c], jsonEscapes.length[c]); }
};

} // namespace

// No UTF-8 check here, unlike writeString; the std::string's terminating zero is what lets
// appendEscapedText stop at the end.
void appendJSONString(std::string& out, const std::string& text) {
    out += '"';
    StringOutput output{out};
    appendEscapedText(output, text);
    out += '"';
}

namespace {

void writeString(std::string& out, const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        // A negative length marks an invalid sequence, such as a lone 0xC3 byte; the whole text is
        // walked before its first byte is appended.
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 0) throw JSONWriteError("text is not valid UTF-8");
        bytes += length;
        remaining -= length;
    }
    appendJSONString(out, text);
}

template <typename Number>
void writeNumber(std::string& out, Number number) {
    // 64 bytes hold any 64-bit integer or the shortest round-trip form of a double, such as 0.1
    // written as "0.1" and 1e300 as "1e+300".
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (error != std::errc{}) throw JSONWriteError("number cannot be written");
    out.append(buffer, end);
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const JSON& value, JSONStyle style, int depth) {
    const bool pretty = style == JSONStyle::pretty;
    switch (value.type()) {
    case JSON::value_t::null:
    case JSON::value_t::discarded: out += "null"; break;
    case JSON::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case JSON::value_t::number_integer: writeNumber(out, value.get<std::int64_t>()); break;
    case JSON::value_t::number_unsigned: writeNumber(out, value.get<std::uint64_t>()); break;
    case JSON::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) throw JSONWriteError("invalid number in JSON write (NaN or infinity)");
        writeNumber(out, number);
        break;
    }
    case JSON::value_t::string: writeString(out, value.get_ref<const std::string&>()); break;
    case JSON::value_t::binary: throw JSONWriteError("binary data has no JSON form");
    case JSON::value_t::array: {
        // An empty container stays on one line even in pretty style, with no newline between its
        // brackets.
        if (value.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool firstElement = true;
        for (const auto& element : value) {
            if (!firstElement) out += ',';
            firstElement = false;
            // Each element goes on its own line one level in, and the closing bracket returns to
            // depth: [1,2] at depth 0 becomes "[", newline, "  1,", newline, "  2", newline, "]".
            if (pretty) newline(out, depth + 1);
            writeValue(out, element, style, depth + 1);
        }
        if (pretty) newline(out, depth);
        out += ']';
        break;
    }
    case JSON::value_t::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        // nlohmann's object is a std::map<std::string, ...>: iteration is already byte order.
        out += '{';
        bool firstMember = true;
        for (const auto& [key, member] : value.items()) {
            if (!firstMember) out += ',';
            firstMember = false;
            if (pretty) newline(out, depth + 1);
            writeString(out, key);
            // Pretty {"a":1} becomes "{", newline, two spaces, "a" : 1, newline, "}".
            out += pretty ? " : " : ":";
            writeValue(out, member, style, depth + 1);
        }
        if (pretty) newline(out, depth);
        out += '}';
        break;
    }
    }
}

} // namespace

std::string writeJSON(const JSON& value, JSONStyle style) {
    std::string out;
    writeValue(out, value, style, 0);
    return out;
}

std::optional<std::int64_t> exactInt64(const JSON& value) {
    // is_number_integer is also true for unsigned values, which the next branch bounds instead: an
    // unsigned above 2^63-1 gives nullopt.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    if (value.is_number_float()) {
        // 5.0 is exactly 5; 2^63 is not representable, hence the strict upper bound.
        const double number = value.get<double>();
        if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    // Anything else, a text such as "5" included, or 5.5 or an infinity, has no exact int64 value.
    return std::nullopt;
}

} // namespace plr
