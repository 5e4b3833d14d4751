#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
void appendJSONString(std::string& out, const std::string& text);

// The writer's form of every byte inside a quoted string: control characters, '"', '\\' and
// '/' escaped (length 2 or 6, padded to 8 so that an escape can be copied as one word), all
// others as they stand (length 0 here).
struct JSONEscapes {
    char text[256][8] = {};
    unsigned char length[256] = {};

    constexpr JSONEscapes() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            for (int i = 0; i < 6; ++i) text[c][i] = escaped[i];
            length[c] = 6;
        }
        constexpr std::pair<char, char> named[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
                                                   {'\f', 'f'}, {'\n', 'n'},   {'\r', 'r'}, {'\t', 't'}};
        for (const auto& [c, letter] : named) {
            const auto byte = static_cast<unsigned char>(c);
            text[byte][0] = '\\';
            text[byte][1] = letter;
            length[byte] = 2;
        }
    }
};
inline constexpr JSONEscapes jsonEscapes;

// The inside of a quoted string in the writer's form, handed to `out` as runs that need no
// escape (out.appendRun(bytes, count)) and single escapes (out.appendEscape(byte)). `text` must
// be followed by a zero byte, as a std::string's text is and every string the in-place reader
// leaves: the zero needs an escape, so the scan stops there without counting bytes, and asks
// only at a byte to escape whether the text has ended.
template <typename Output>
void appendEscapedText(Output& out, std::string_view text) {
    const auto plain = [](const char* at) { return jsonEscapes.length[static_cast<unsigned char>(*at)] == 0; };
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* at = run;;) {
        // Bytes that stand for themselves, four at a time while they last.
        while (plain(at) && plain(at + 1) && plain(at + 2) && plain(at + 3)) at += 4;
        while (plain(at)) ++at;
        if (at > run) out.appendRun(run, static_cast<std::size_t>(at - run));
        if (at == end) return;
        out.appendEscape(static_cast<unsigned char>(*at));
        run = ++at;
    }
}

// The value as a signed 64-bit integer when it is a JSON number with exactly that value.
std::optional<std::int64_t> exactInt64(const JSON& value);

} // namespace plr
