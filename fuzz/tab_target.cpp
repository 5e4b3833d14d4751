// Tab tokens and globs never crash, and on ASCII the glob matcher agrees with a plain
// dynamic-programming matcher. Input: glob, a NUL byte, then the text.
#include "plr/Inspection/TabTarget.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The line breaks that '*' and '?' never consume in the reference.
bool isLineBreak(char c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// matches[i][j]: glob[i..] matches text[j..].
bool referenceMatch(std::string_view glob, std::string_view text) {
    // A (glob + 1) by (text + 1) table filled from the last row and column back to [0][0]; the
    // size checks before the call keep it within 65 by 257.
    std::vector<std::vector<char>> matches(glob.size() + 1, std::vector<char>(text.size() + 1, 0));
    // An empty glob matches only the empty rest of the text; the rest of that row stays 0.
    matches[glob.size()][text.size()] = 1;
    for (std::size_t i = glob.size(); i-- > 0;) {
        // j starts at text.size() so a '*' facing the end of the text still gets its cell.
        for (std::size_t j = text.size() + 1; j-- > 0;) {
            const char g = glob[i];
            if (g == '*') {
                // Either the star matches nothing (skip to i + 1) or it takes one character that
                // is not a line break and stays at i. Example: "a*" on "ab" holds at [1][1]
                // because [1][2] holds.
                matches[i][j] = matches[i + 1][j] || (j < text.size() && !isLineBreak(text[j]) && matches[i][j + 1]);
            } else if (j < text.size()) {
                // At the end of the text no single-character pattern matches, so the cell stays 0.
                const bool one = g == '?' ? !isLineBreak(text[j])
                                          : std::tolower(static_cast<unsigned char>(g)) ==
                                                std::tolower(static_cast<unsigned char>(text[j]));
                matches[i][j] = one && matches[i + 1][j + 1];
            }
        }
    }
    return matches[0][0];
}

bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)plr::parseTabRef(input);
    (void)plr::parseDecimal(input);

    const auto separator = input.find('\0');
    // Without a NUL byte the whole input is the glob and the text is empty.
    const std::string_view glob = input.substr(0, separator);
    const std::string_view text = separator == std::string_view::npos ? std::string_view() : input.substr(separator + 1);
    const bool matched = plr::globMatches(glob, text);
    // Inputs whose text holds a second NUL byte are matched but not compared.
    if (glob.size() <= 64 && text.size() <= 256 && isASCII(glob) && isASCII(text) &&
        text.find('\0') == std::string_view::npos && matched != referenceMatch(glob, text))
        std::abort();
    return 0;
}
