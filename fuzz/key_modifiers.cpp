// The modifier split never crashes, never yields a comma, and on ASCII agrees with a plain
// split that drops empty pieces and trims spaces and tabs.
#include "plr/Interaction/KeyModifiers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Cuts at every comma, trims spaces and tabs from each piece and drops pieces that were empty
// before trimming; a piece of only blanks is kept as "". Example: "a,, b\t, " gives "a", "b" and
// "".
std::vector<std::string> referenceSplit(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    auto finish = [&] {
        if (!piece.empty()) {
            const auto first = piece.find_first_not_of(" \t");
            const auto last = piece.find_last_not_of(" \t");
            pieces.push_back(first == std::string::npos ? "" : piece.substr(first, last - first + 1));
        }
        piece.clear();
    };
    for (const char c : text) {
        if (c == ',') finish();
        else piece += c;
    }
    // Takes the text after the last comma, or the whole text when there is none.
    finish();
    return pieces;
}

bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> modifiers = plr::splitModifiers(input);
    std::size_t bytes = 0;
    for (const auto& modifier : modifiers) {
        if (modifier.find(',') != std::string::npos) std::abort();
        bytes += modifier.size();
    }
    // Commas are dropped and trimming only removes bytes, so the pieces together can never be
    // longer than the input.
    if (bytes > input.size()) std::abort();
    // The reference is compared only on ASCII input.
    if (isASCII(input) && modifiers != referenceSplit(input)) std::abort();
    return 0;
}
