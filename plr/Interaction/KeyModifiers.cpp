#include "plr/Interaction/KeyModifiers.hpp"

#include <utf8proc.h>

namespace plr {
namespace {

// Length in bytes of the tab or space separator that `text` starts with, 0 for anything else.
std::size_t leadingSpace(std::string_view text) {
    utf8proc_int32_t c = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &c);
    if (length <= 0) return 0;
    return c == '\t' || utf8proc_category(c) == UTF8PROC_CATEGORY_ZS ? static_cast<std::size_t>(length) : 0;
}

// Length in bytes of the tab or space separator that `text` ends with, 0 for anything else.
std::size_t trailingSpace(std::string_view text) {
    // A UTF-8 character is at most four bytes: find where the last one starts.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const std::string_view last = text.substr(start);
    return leadingSpace(last) == last.size() ? last.size() : 0;
}

std::string trimmed(std::string_view piece) {
    while (const std::size_t n = leadingSpace(piece)) piece.remove_prefix(n);
    while (const std::size_t n = trailingSpace(piece)) piece.remove_suffix(n);
    return std::string(piece);
}

} // namespace

std::vector<std::string> splitModifiers(std::string_view text) {
    std::vector<std::string> modifiers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > start) modifiers.push_back(trimmed(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return modifiers;
}

} // namespace plr
