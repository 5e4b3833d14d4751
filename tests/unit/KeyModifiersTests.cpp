#include "plr/Interaction/KeyModifiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace plr {
namespace {

using List = std::vector<std::string>;

TEST(KeyModifiers, SplitAtCommasDropEmptyPiecesAndTrimSpaceSeparators) {
    const std::vector<std::pair<std::string, List>> cases = {
        {"", {}},
        {",", {}},
        {",,,", {}},
        {"cmd", {"cmd"}},
        {"alt,ctrl,cmd,shift", {"alt", "ctrl", "cmd", "shift"}},
        {"cmd, shift", {"cmd", "shift"}},
        {"cmd,,shift", {"cmd", "shift"}},
        {"cmd, ,shift", {"cmd", "", "shift"}},  // dropped before trimming, so spaces stay as ""
        {" ", {""}},
        {",cmd,", {"cmd"}},
        {"shift,shift", {"shift", "shift"}},
        {"\tcmd\t", {"cmd"}},
        // U+00A0, U+3000, U+2009: space separators; U+200B is not one.
        {"\u00A0cmd\u3000", {"cmd"}},
        {"\u2009alt\u2009\u2009", {"alt"}},
        {"\u200Bcmd", {"\u200Bcmd"}},
        // Line breaks and other white space are kept.
        {"\ncmd\n", {"\ncmd\n"}},
        {"\r\vcmd\f", {"\r\vcmd\f"}},
        {" \ncmd ", {"\ncmd"}},
        // Names are not checked, case and all.
        {"CMD, Option ,⌘", {"CMD", "Option", "⌘"}},
        // Bytes that are not UTF-8 are kept and never taken for spaces.
        {"\xE3\x80 cmd \x80", {"\xE3\x80 cmd \x80"}},
        {" \xA0", {"\xA0"}},
        {"\xC2", {"\xC2"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(splitModifiers(text), expected) << "input: " << text;
}

} // namespace
} // namespace plr
