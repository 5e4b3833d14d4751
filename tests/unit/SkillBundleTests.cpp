/*
 * Tests for `SkillBundle`. `declaredVersion` finds a `version:` key in a document, either only at
 * the start of a line (`atStart`) or anywhere in it (`anywhere`). It searches the first 20
 * non-empty lines and trims horizontal space from the value, which relies on `trimHorizontalSpace`
 * and is exercised alongside `isValidUTF8`. `findBundle` prefers a bundle directory beside the
 * executable over a fallback, and throws naming both when neither exists. The shipped document's
 * version is computed once and shared across threads.
 */
#include "plr/Skill/SkillBundle.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace plr {
namespace {

namespace fs = std::filesystem;
using SkillBundle::declaredVersion;
using SkillBundle::VersionKey;

// Returns `count` copies of `line`, each ending in a line feed. For example `lines(2, "x")` gives
// `"x\nx\n"`.
std::string lines(std::size_t count, const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line + "\n";
    return text;
}

// A document with the version expected under each search mode. `nullopt` means no key is found.
struct VersionCase {
    const char* name;
    std::string text;
    std::optional<std::string> atStart;
    std::optional<std::string> anywhere;
};

// Lines split only at a line feed that has no carriage return before it. A CR LF document is
// therefore one line, and its value keeps the `\r\n` and the text after it. Only lines that are
// truly empty are skipped by the 20-line count; lines holding spaces count. The key is
// case-sensitive and the first match wins. The line separator and form feed are not trimmed, so
// `atStart` misses lines that begin with them.
TEST(SkillVersionRule, TableOfDocuments) {
    const std::vector<VersionCase> cases = {
        {"fourth non-empty line", "---\nname: pelorin\n\ndescription: x\nversion: 1.2.0\n---\n", "1.2.0", "1.2.0"},
        {"indented, value padded", "\t  version:\t 2.0 \t\nrest", "2.0", "2.0"},
        {"Unicode spaces trimmed", "\u3000version:\u00a03.1\u2003\n", "3.1", "3.1"},
        {"line separator is not trimmed", "\u2028version: 1\n", std::nullopt, "1"},
        {"form feed is not trimmed", "\fversion: 1\n", std::nullopt, "1"},
        {"capital V", "Version: 1.0\n", std::nullopt, std::nullopt},
        {"key alone gives the empty version", "version:\n", "", ""},
        {"first of two wins", "version: 1\nversion: 2\n", "1", "1"},
        {"text before the key", "# Pelorin version: 0.9 \n", std::nullopt, "0.9"},
        {"20th non-empty line still found", lines(19, "x") + "version: 20\n", "20", "20"},
        {"21st non-empty line not found", lines(20, "x") + "version: 21\n", std::nullopt, std::nullopt},
        {"empty lines do not count", lines(19, "x") + "\n\n\n\n\n" + "version: 20\n", "20", "20"},
        {"lines of spaces count", lines(20, "   ") + "version: 1\n", std::nullopt, std::nullopt},
        {"no line feed at the end", "a\nversion: 4", "4", "4"},
        {"CR LF document is one line", "version: 1\r\nbody\r\n", "1\r\nbody\r\n", "1\r\nbody\r\n"},
        {"CR LF document starting elsewhere", "---\r\nversion: 1\r\n", std::nullopt, "1\r\n"},
        {"a lone line feed still splits", "a\r\nb\nversion: 5\n", "5", "5"},
        {"CR CR LF splits nowhere", "x\r\r\nversion: 6\r\n", std::nullopt, "6\r\n"},
        {"empty document", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(declaredVersion(c.text, VersionKey::atStart), c.atStart) << c.name;
        EXPECT_EQ(declaredVersion(c.text, VersionKey::anywhere), c.anywhere) << c.name;
    }
}

// Trims spaces, tabs and the Unicode space characters in these cases from both ends. It stops at a
// line feed, a carriage return or a byte that is not valid UTF-8, and keeps everything from that
// point.
TEST(SkillVersionRule, TrimsHorizontalSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t a b \t ", "a b"},
        {"\u00a0\u2009x\u202f\u205f", "x"},
        {"\nx\r", "\nx\r"},
        {"\u00a0\n", "\n"},
        {"   ", ""},
        {"", ""},
        {" \xff ", "\xff"},        // invalid bytes stop the trimming, never read past the text
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(SkillBundle::trimHorizontalSpace(text), trimmed) << text;
}

// NUL bytes and multi-byte characters are valid. Each of the malformed byte sequences, including
// one cut off at the end of the text, must be rejected.
TEST(SkillVersionRule, RecognisesValidUTF8) {
    EXPECT_TRUE(SkillBundle::isValidUTF8(""));
    EXPECT_TRUE(SkillBundle::isValidUTF8("version: 1 — 日本語 \xF0\x9F\x99\x82"));
    EXPECT_TRUE(SkillBundle::isValidUTF8(std::string("a\0b", 3)));
    for (const std::string bad : {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xE6\x97"})
        EXPECT_FALSE(SkillBundle::isValidUTF8(bad)) << bad;
}

// Two candidate bundle paths in the temporary root. Neither exists until a test creates it.
class ResourceBundle : public ::testing::Test {
protected:
    test::TempHome temp;
    fs::path beside() const { return temp.root() / "bin" / "Pelorin_plr.bundle"; }
    fs::path fallback() const { return temp.root() / "build" / "Pelorin_plr.bundle"; }
};

TEST_F(ResourceBundle, BesideTheExecutableWinsOverTheFallback) {
    fs::create_directories(beside());
    fs::create_directories(fallback());
    // When both directories exist, the one beside the executable is chosen.
    EXPECT_EQ(SkillBundle::findBundle(beside(), fallback()), beside());
}

TEST_F(ResourceBundle, FallbackWhenNothingUsableIsBesideTheExecutable) {
    fs::create_directories(fallback());
    EXPECT_EQ(SkillBundle::findBundle(beside(), fallback()), fallback());
    // A regular file beside the executable is not a bundle, so the fallback is used. A missing
    // executable path (`nullopt`) also falls back.
    test::writeFile(beside(), "a file, not a bundle");
    EXPECT_EQ(SkillBundle::findBundle(beside(), fallback()), fallback());
    EXPECT_EQ(SkillBundle::findBundle(std::nullopt, fallback()), fallback());
}

TEST_F(ResourceBundle, NeitherCandidateNamesBothInTheFailure) {
    try {
        SkillBundle::findBundle(beside(), fallback());
        FAIL() << "no bundle exists";
    } catch (const std::runtime_error& error) {
        // Neither path exists, so the `runtime_error` message names both in the order beside, then
        // fallback.
        EXPECT_EQ(std::string(error.what()),
                  "could not load resource bundle: from " + beside().string() + " or " + fallback().string());
    }
}

// The build configures the project version into the shipped document.
TEST(ShippedSkillDocument, DeclaresTheProjectVersionAndIsComputedOnce) {
    // Eight threads and the main thread must receive the same string address, which shows that
    // `version()` returns one shared value computed once, even when first called concurrently.
    std::vector<std::future<const std::string*>> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(std::async(std::launch::async, [] { return &SkillBundle::version(); }));
    const std::string* first = &SkillBundle::version();
    for (auto& reader : readers) EXPECT_EQ(reader.get(), first);
    // Must equal the project version the build defines as `PLR_VERSION`, and the markdown must
    // begin with the front matter `---\nname: pelorin\n`.
    EXPECT_EQ(SkillBundle::version(), PLR_VERSION);
    EXPECT_EQ(SkillBundle::markdown().rfind("---\nname: pelorin\n", 0), 0u);
    EXPECT_EQ(SkillBundle::module().filename(), "Pelorin_plr.bundle");
}

} // namespace
} // namespace plr
