/*
 * Tests the tab-targeting helpers: number and `t<N>` reference parsing, the anchored line-bounded
 * glob matcher, the listing reshapers `tabsWithRefs` and `compactTabs`, option declaration on a
 * CLI11 app, and `resolveTabId`. The resolution tests start a FakeGateway on a socket inside a
 * temporary home, script its `list_tabs` reply, and connect a real UDSClient. `resolveTabId`
 * either returns an id or prints a JSON error to standard error and throws ExitStatus.
 * `resolveCapturing` turns both outcomes into an Outcome, and `expectOutcome` checks it against
 * the id or error each case expects.
 */
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Client/Errors.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/TempHome.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using plr::test::FakeGateway;
using plr::test::Reply;
using plr::test::ScopedEnvironment;
using plr::test::TempHome;

// Range bounds used as expected values: parsing must accept exactly these and reject one step
// beyond either end.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// ---- parseDecimal / parseTabRef --------------------------------------------------------

struct NumberCase {
    std::string text;
    // An empty expectation means the text must be rejected.
    std::optional<std::int64_t> expected;
};

// The rules shown: one optional sign, then ASCII digits only, with leading zeros allowed and "-0"
// giving 0. The magnitude may reach 9223372036854775808 only with a minus sign, because the int64
// minimum is one larger in magnitude than the maximum. Surrounding spaces, fractions, exponents
// and hex prefixes all fail.
TEST(TabTargetParse, DecimalAcceptsOnlySignedAsciiDigitsInRange) {
    const std::vector<NumberCase> cases = {
        {"12", 12},
        {"+7", 7},
        {"-5", -5},
        {"007", 7},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"+9223372036854775807", int64Max},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
    };
    // The text is quoted in the failure message so that cases differing only by spaces or an empty
    // string can be told apart.
    for (const auto& c : cases) EXPECT_EQ(plr::parseDecimal(c.text), c.expected) << '"' << c.text << '"';
}

// A reference is `t` or `T` followed by what parseDecimal accepts, and the value must then be
// positive. So "t+2" passes through the sign rule, while "t0" and "t-1" parse as numbers but fail
// the positivity check. An overflowing number fails here just as it does in parseDecimal.
TEST(TabTargetParse, TabRefNeedsLetterTAndAPositiveDecimal) {
    const std::vector<NumberCase> cases = {
        {"t1", 1},
        {"T2", 2},
        {"t+2", 2},
        {"t007", 7},
        {"t9223372036854775807", int64Max},
        {"", std::nullopt},
        {"t", std::nullopt},
        {"T", std::nullopt},
        {"t0", std::nullopt},
        {"t-1", std::nullopt},
        {"t+", std::nullopt},
        {"tab", std::nullopt},
        {"x1", std::nullopt},
        {"1", std::nullopt},
        {"tt1", std::nullopt},
        {"t 1", std::nullopt},
        {"t9223372036854775808", std::nullopt},
        {"\xef\xbd\x94" "1", std::nullopt},  // fullwidth "t"
    };
    for (const auto& c : cases) EXPECT_EQ(plr::parseTabRef(c.text), c.expected) << '"' << c.text << '"';
}

// ---- globMatches -----------------------------------------------------------------------

struct GlobCase {
    std::string glob;
    std::string text;
    // The expected result of matching the whole text against the glob.
    bool matches;
};

// Reports every failing pair with both strings quoted, and keeps going after a failure.
void expectGlobCases(const std::vector<GlobCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(plr::globMatches(c.glob, c.text), c.matches)
            << "glob \"" << c.glob << "\" text \"" << c.text << '"';
}

// Matching is anchored at both ends, so a bare word never matches inside a longer URL. `?`
// consumes exactly one character and `*` any run, including an empty one. That is why "*?" fails
// on an empty text while "**" and "*" succeed.
TEST(TabTargetGlob, WildcardsAndAnchoring) {
    expectGlobCases({
        {"*orbisly*", "https://orbisly.example/apps", true},
        {"orbisly", "https://orbisly.example/apps", false},
        {"https://*", "https://orbisly.example/apps", true},
        {"*apps", "https://orbisly.example/apps/", false},
        {"abc", "abcd", false},
        {"abc", "zabc", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a??c", "abc", false},
        {"*a*b*c*", "xxaybbzc", true},
        {"*a*b*c", "xxaybbzcq", false},
        {"a*b*a", "abba", true},
        {"a*ba", "abbba", true},
        {"*?", "", false},
        {"**", "", true},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"?", "", false},
    });
}

// Only `*` and `?` are special. Dots, plus signs, brackets, anchors and braces match themselves,
// and a backslash is an ordinary character. So the glob `\*` needs a literal backslash in the text
// and cannot match a lone star.
TEST(TabTargetGlob, MetacharactersAreLiteral) {
    expectGlobCases({
        {"docs.example.com", "docs.example.com", true},
        {"docs.example.com", "docsXexample.com", false},
        {"a+b", "a+b", true},
        {"a+b", "aab", false},
        {"a\\b", "a\\b", true},
        {"a\\*", "a\\xyz", true},   // a backslash does not escape the star
        {"\\*", "*", false},
        {"a\\?", "a?", false},
        {"(a)", "(a)", true},
        {"(a)", "a", false},
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
        {"a|b", "a", false},
        {"^a$", "^a$", true},
        {"^a$", "a", false},
        {"a{2}", "aa", false},
        {"a.*", "abc", false},
        {"a.*", "a.xyz", true},
    });
}

TEST(TabTargetGlob, CaseIsIgnoredBeyondAscii) {
    expectGlobCases({
        {"ÄPFEL", "äpfel", true},
        {"*notes*", "Weekly NOTES digest", true},
        {"*notes*", "Weekly NOTE digest", false},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // final sigma folds like sigma
        {"straße", "STRASSE", false},   // one-to-one folding: "ß" stays one character
        {"stra?e", "STRAßE", true},
        {"\xe2\x84\xaa", "k", true},   // KELVIN SIGN
        {"*アプリ管理*", "アプリ管理 - Orbisly", true},
        {"*アプリ管理*", "アプリ一覧", false},
        {"?", "é", true},
        {"??", "é", false},
        {"?", "😀", true},
    });
}

// Neither wildcard may consume a line-break character, but a newline written into the glob matches
// one newline. In "*\n*" against three lines, neither star can cross the second newline, so the
// match fails. In "*b" against "a\nab", the star would have to swallow the newline to reach the
// final "b".
TEST(TabTargetGlob, WildcardsStopAtLineBreaks) {
    expectGlobCases({
        {"*", "a\nb", false},
        {"a?b", "a\nb", false},
        {"a*b", "a\rb", false},
        {"*", "\v", false},
        {"*", "\f", false},
        {"*", "a\xc2\x85", false},       // NEXT LINE
        {"*", "x\xe2\x80\xa8y", false},  // LINE SEPARATOR
        {"*", "x\xe2\x80\xa9y", false},  // PARAGRAPH SEPARATOR
        {"a\nb", "a\nb", true},          // typed in the glob, a line break is a literal
        {"*\n*", "first\nsecond", true},
        {"*\n*", "first\nsecond\nthird", false},
        {"*a\n*", "xa\nya", true},
        {"*a*\nb", "aa\nb", true},
        {"*b", "a\nab", false},
    });
}

// Bytes that do not form a valid UTF-8 sequence each count as one character, and each compares
// only with the same stray byte.
TEST(TabTargetGlob, InvalidUtf8BytesAreSingleCharacters) {
    expectGlobCases({
        {"?", "\xff", true},
        {"a?b", "a\xff" "b", true},
        {"??", "\xc3", false},
        {"*", "\xe3\x81", true},          // truncated sequence
        {"??", "\xe3\x81", true},         // ... of two stray bytes
        {"\xff", "\xff", true},
        {"\xff", "\xc3\xbf", false},      // a stray byte is not U+00FF
        {"\xc3", "\xc3\x83", false},      // nor the start of "Ã"
        {"*\xed\xa0\x80*", "x\xed\xa0\x80y", true},  // encoded surrogate: three stray bytes
        {"?", "\xed\xa0\x80", false},
    });
}

// Reference matcher for ASCII inputs: the glob's meaning as a table over every pair of
// suffixes, filled from the ends.
bool referenceMatch(const std::string& glob, const std::string& text) {
    // Cell (g, t) records whether the glob from position g matches the text from position t, so
    // the table has one more row and one more column than the two lengths.
    const std::size_t columns = text.size() + 1;
    std::vector<char> matches((glob.size() + 1) * columns, 0);
    const auto at = [&](std::size_t g, std::size_t t) -> char& { return matches[g * columns + t]; };
    // Only the empty glob suffix against the empty text suffix starts true. Every other cell in
    // the last row stays 0, because an empty glob matches nothing else.
    at(glob.size(), text.size()) = 1;
    // Both loops run backwards (the `x-- > 0` form suits unsigned counters), so rows g+1 and
    // columns t+1 are already filled when cell (g, t) reads them.
    for (std::size_t g = glob.size(); g-- > 0;) {
        for (std::size_t t = columns; t-- > 0;) {
            const bool more = t < text.size();
            // A star either matches nothing and moves on to g+1, or eats one non-newline character
            // and stays at g. With glob "*" and text "a\n", cell (0,1) is 0 because the newline is
            // blocked. Cell (0,0) is then 0 too, so the match fails. Only '\n' is checked because
            // the test alphabets contain no other break.
            if (glob[g] == '*')
                at(g, t) = at(g + 1, t) || (more && text[t] != '\n' && at(g, t + 1));
            else if (glob[g] == '?')
                at(g, t) = more && text[t] != '\n' && at(g + 1, t + 1);
            else
                at(g, t) = more && glob[g] == text[t] && at(g + 1, t + 1);
        }
    }
    // Whole glob against whole text.
    return at(0, 0) != 0;
}

// Returns every string over `alphabet` of length 0 through maxLength, grouped by length. `begin`
// and `end` bracket the words of the previous length, which are the only ones extended in each
// round.
std::vector<std::string> allWords(const std::string& alphabet, std::size_t maxLength) {
    std::vector<std::string> words = {""};
    for (std::size_t begin = 0, length = 0; length < maxLength; ++length) {
        // `end` is taken before pushing, because the vector grows inside the loop. Words are read
        // by index rather than by reference, because push_back may reallocate.
        const std::size_t end = words.size();
        for (std::size_t i = begin; i < end; ++i)
            for (const char c : alphabet) words.push_back(words[i] + c);
        begin = end;
    }
    return words;
}

// Star backtracking combined with line breaks has subtle failure modes; compare against the
// reference over every short glob and text.
TEST(TabTargetGlob, AgreesWithReferenceOnAllShortInputs) {
    // The glob alphabet of 4 gives 1+4+16+64+256+1024 = 1365 globs, and the text alphabet of 3
    // gives 364 texts. That is 496,860 pairs in all, each compared with referenceMatch.
    const auto globs = allWords("a*?\n", 5);
    const auto texts = allWords("ab\n", 5);
    std::size_t disagreements = 0;
    for (const auto& glob : globs)
        for (const auto& text : texts)
            if (plr::globMatches(glob, text) != referenceMatch(glob, text) && ++disagreements <= 5)
                ADD_FAILURE() << "glob \"" << glob << "\" text \"" << text << '"';
    EXPECT_EQ(disagreements, 0u);
}

TEST(TabTargetGlob, ManyStarsOnLongTextFinish) {
    // Exponential backtracking would never return from these.
    const std::string text(20000, 'a');
    // The trailing "b" never occurs in 20000 "a"s. A matcher that retried every split point for
    // each of the eight stars would not finish, while this one must return false promptly.
    EXPECT_FALSE(plr::globMatches("*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(plr::globMatches("*a*a*a*a*a*a*a*a*", text));
    // The text has no newline, so the literal newline at the end of the glob can never match,
    // whatever the stars and question marks take.
    EXPECT_FALSE(plr::globMatches("*?*?*?*?*?*?\n", text));
}

// ---- tabsWithRefs / compactTabs --------------------------------------------------------

TEST(TabTargetList, TabsWithRefsNeedsAnArrayOfObjects) {
    // Every shape listed yields an empty array: a missing value, null, an object, a scalar, an
    // empty array, or an array with even one non-object element, which discards the valid objects
    // beside it too.
    const std::vector<std::optional<json>> notLists = {
        std::nullopt,
        json(nullptr),
        json::object({{"tabId", 1}}),
        json("t1"),
        json(3),
        json::array({json::object({{"tabId", 1}}), 3}),
        json::array({json::object({{"tabId", 1}}), json::array()}),
        json::array({nullptr}),
        json::array(),
    };
    for (const auto& value : notLists) {
        const json tabs = plr::tabsWithRefs(value);
        EXPECT_EQ(tabs, json::array()) << (value ? value->dump() : "no value");
    }
}

// Refs are assigned by position from t1, overwriting a ref the gateway sent, whatever its type.
// All other keys pass through unchanged, and an empty object still receives its ref.
TEST(TabTargetList, TabsWithRefsNumbersFromOneAndReplacesGatewayRef) {
    const json listed = json::array({
        {{"tabId", 11}, {"url", "https://a.example/"}, {"ref", "t9"}, {"windowId", 4}},
        json::object(),
        {{"tabId", 33}, {"ref", 5}},
    });
    const json expected = json::array({
        {{"tabId", 11}, {"url", "https://a.example/"}, {"ref", "t1"}, {"windowId", 4}},
        {{"ref", "t2"}},
        {{"tabId", 33}, {"ref", "t3"}},
    });
    EXPECT_EQ(plr::tabsWithRefs(listed), expected);
}

// The result keeps only ref, tabId, title and url. Missing keys get "" or 0, and present values
// are copied as they are even when their type is odd, such as the string tabId, null title and
// numeric url. Keys like windowId and active are dropped.
TEST(TabTargetList, CompactTabsKeepsFourKeysWithDefaults) {
    const json tabs = json::array({
        json::object(),
        {{"ref", "t2"}, {"tabId", 7}, {"title", "Docs"}, {"url", "https://d.example/"}, {"windowId", 1},
         {"active", true}},
        {{"tabId", "7"}, {"title", nullptr}, {"url", 5}},
    });
    const json expected = json::array({
        {{"ref", ""}, {"tabId", 0}, {"title", ""}, {"url", ""}},
        {{"ref", "t2"}, {"tabId", 7}, {"title", "Docs"}, {"url", "https://d.example/"}},
        {{"ref", ""}, {"tabId", "7"}, {"title", nullptr}, {"url", 5}},
    });
    EXPECT_EQ(plr::compactTabs(tabs), expected);
    EXPECT_EQ(plr::compactTabs(json::array()), json::array());
}

// ---- Option groups ---------------------------------------------------------------------

TEST(TabTargetOptions, TargetTakesPositionalAndMatchOptions) {
    CLI::App app;
    plr::TabTarget target;
    // `declare` binds the positional tab argument and the match options on `app` to this object's
    // fields, so `parse` fills them in.
    target.declare(app);
    const char* argv[] = {"plr", "t2", "--match-url", "*x*", "--match-title", "*y*", "--first"};
    app.parse(static_cast<int>(std::size(argv)), argv);
    EXPECT_EQ(target.tab, "t2");
    EXPECT_EQ(target.matchUrl, "*x*");
    EXPECT_EQ(target.matchTitle, "*y*");
    EXPECT_TRUE(target.first);
}

// With nothing typed, each optional stays empty and `first` stays false. Resolution relies on this
// to tell "not given" from an empty string.
TEST(TabTargetOptions, NothingTypedLeavesEverythingAbsent) {
    CLI::App app;
    plr::TabTarget target;
    target.declare(app);
    const char* argv[] = {"plr"};
    app.parse(1, argv);
    EXPECT_FALSE(target.tab);
    EXPECT_FALSE(target.matchUrl);
    EXPECT_FALSE(target.matchTitle);
    EXPECT_FALSE(target.first);
}

// TabMatchOptions declares only the glob options and `--first`, with no positional slot. A stray
// word such as "t1" is therefore left over, and CLI11 raises ExtrasError.
TEST(TabTargetOptions, MatchOptionsHaveNoPositional) {
    CLI::App app;
    plr::TabMatchOptions match;
    match.declare(app);
    const char* argv[] = {"plr", "--match-title", "*y*", "--first"};
    app.parse(static_cast<int>(std::size(argv)), argv);
    EXPECT_FALSE(match.matchUrl);
    EXPECT_EQ(match.matchTitle, "*y*");
    EXPECT_TRUE(match.first);

    // A fresh app and options object are used so the second parse is not affected by the first.
    CLI::App strict;
    plr::TabMatchOptions other;
    other.declare(strict);
    const char* withWord[] = {"plr", "t1"};
    EXPECT_THROW(strict.parse(2, withWord), CLI::ExtrasError);
}

// ---- resolveTabId against a fake gateway -----------------------------------------------

json targetingError(const std::string& code, const std::string& message, const std::string& userMessage) {
    // Every targeting error has this shape, with the same follow-up command. These helpers rebuild
    // the exact object resolveTabId must print, which is compared whole after parsing standard
    // error.
    return {{"error", code}, {"message", message}, {"userMessage", userMessage}, {"nextCommand", "plr tabs --compact"}};
}

json tabRequired() {
    return targetingError("tab_required", "tab ID/ref or --match-url/--match-title is required.",
                          "操作対象のタブを指定してください。`plr tabs --compact` で ref を確認するか、--match-url / --match-title を使えます。");
}

json invalidTab(const std::string& token) {
    return targetingError("invalid_tab", "Invalid tab reference: " + token,
                          "tab は数値の tabId か、`t1` のような ref で指定してください。");
}

json refNotFound(const std::string& token) {
    return targetingError("tab_ref_not_found", "No shared tab exists for ref " + token + ".",
                          "指定された ref の共有済みタブが見つかりません。`plr tabs --compact` で最新の一覧を確認してください。");
}

// The ambiguity error also lists the matching tabs in compact form, with their positional refs.
json ambiguous(std::size_t count, const json& matches) {
    json object = targetingError(
        "ambiguous_tab_match", std::to_string(count) + " shared tabs matched. Pass a tab ID/ref, or add --first.",
        "複数の共有済みタブが条件に一致しました。`plr tabs --compact` で確認して tabId/ref を指定するか、先頭でよければ --first を付けてください。");
    object["matches"] = matches;
    return object;
}

json matchNotFound() {
    return targetingError("tab_match_not_found", "No shared tab matched the supplied URL/title pattern.",
                          "条件に一致する共有済みタブがありません。Chrome 拡張機能のアイコンから対象タブを共有して、`plr tabs` で一覧を確認してください。");
}

// orbislyTab is the only one whose URL contains "orbisly". notesTab and digestTab both match
// "*notes*" without regard to case, and notesTab's gateway ref "t9" must be ignored in favour of
// its position, t2.
const json orbislyTab = {{"tabId", 101}, {"url", "https://orbisly.example/apps"}, {"title", "アプリ管理 - Orbisly"},
                         {"windowId", 1}};
const json notesTab = {{"tabId", 202}, {"url", "https://docs.example.com/a+b.html"}, {"title", "Release Notes"},
                       {"ref", "t9"}};
const json digestTab = {{"tabId", 303}, {"url", "https://news.example.org/"}, {"title", "Weekly NOTES digest"}};
const json threeTabs = json::array({orbislyTab, notesTab, digestTab});

// The same list, but the URL-selected first tab carries no usable id.
json withoutIdFirst(const std::optional<json>& tabId) {
    json first = {{"url", "https://x.example/"}, {"title", "No id"}};
    if (tabId) first["tabId"] = *tabId;
    return json::array({first, notesTab, digestTab});
}

// When `tabId` is set, the case must succeed with that id. Otherwise it must fail with exit code 1
// and print exactly `error`. `listCalls` is the number of `list_tabs` requests the gateway must
// see.
struct ResolveCase {
    std::string name;
    json listTabs;
    std::optional<std::string> token;
    std::optional<std::string> matchUrl;
    std::optional<std::string> matchTitle;
    bool first = false;
    std::optional<std::int64_t> tabId;  // the expected id, or
    json error;                         // the expected error object
    std::size_t listCalls = 0;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Exactly one of tabId and exitCode is set after a run; err holds whatever reached standard error.
struct Outcome {
    std::optional<std::int64_t> tabId;
    std::optional<int> exitCode;
    std::string err;
};

// Runs one resolution with standard error captured; anything other than ExitStatus is
// rethrown once the capture has ended.
Outcome resolveCapturing(const std::function<std::int64_t()>& resolve) {
    Outcome outcome;
    std::exception_ptr unexpected;
    testing::internal::CaptureStderr();
    try {
        outcome.tabId = resolve();
    } catch (const plr::ExitStatus& status) {
        outcome.exitCode = status.code;
    } catch (...) {
        unexpected = std::current_exception();
    }
    // Reached on every path, so the capture is always stopped before an unexpected exception is
    // rethrown.
    outcome.err = testing::internal::GetCapturedStderr();
    if (unexpected) std::rethrow_exception(unexpected);
    return outcome;
}

void expectOutcome(const Outcome& outcome, const std::optional<std::int64_t>& tabId, const json& error) {
    // Success means no exit code and nothing printed at all.
    if (tabId) {
        EXPECT_EQ(outcome.tabId, tabId);
        EXPECT_EQ(outcome.exitCode, std::nullopt);
        EXPECT_EQ(outcome.err, "");
        return;
    }
    EXPECT_EQ(outcome.tabId, std::nullopt);
    EXPECT_EQ(outcome.exitCode, 1);
    // Parsing without exceptions yields a discarded value on malformed output, which never equals
    // an error object, so non-JSON output fails the comparison.
    const json printed = json::parse(outcome.err, nullptr, false);
    EXPECT_EQ(printed, error) << outcome.err;
}

class TabTargetResolve : public testing::TestWithParam<ResolveCase> {};

// Each case gets its own home, environment and gateway, so request counts never carry over between
// cases.
TEST_P(TabTargetResolve, Case) {
    const ResolveCase& c = GetParam();
    TempHome home;
    ScopedEnvironment env(home.environment());
    FakeGateway gateway(home.socketPath());
    gateway.on("list_tabs", Reply::result(c.listTabs));
    const plr::UDSClient client(home.socketPath().string());

    const Outcome outcome = resolveCapturing(
        [&] { return plr::resolveTabId(client, c.token, c.matchUrl, c.matchTitle, c.first); });
    expectOutcome(outcome, c.tabId, c.error);
    EXPECT_EQ(gateway.count("list_tabs"), c.listCalls);
    // Besides the count, no other gateway method may be called and `list_tabs` must be sent
    // without params.
    EXPECT_EQ(gateway.requests().size(), c.listCalls) << "only list_tabs may be asked";
    for (const json& request : gateway.requests()) EXPECT_FALSE(request.contains("params")) << request.dump();
}

// The compact form of the two tabs that match "*notes*", with refs from their positions rather
// than notesTab's "t9".
const json notesMatches = json::array({
    {{"ref", "t2"}, {"tabId", 202}, {"title", "Release Notes"}, {"url", "https://docs.example.com/a+b.html"}},
    {{"ref", "t3"}, {"tabId", 303}, {"title", "Weekly NOTES digest"}, {"url", "https://news.example.org/"}},
});

// Shorthand for an option that was not given.
const std::optional<std::string> none;

// A glob that picks a tab with a non-integer id falls back to the token. NoIdThenRef and
// FractionalIdThenRef list tabs twice, once for the glob and once to resolve the ref.
// MissingIdThenDecimal lists once, because a decimal needs no listing. An empty glob matches only
// an empty text, but a missing or non-text url or title counts as empty. Case names become test
// names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    TabTarget, TabTargetResolve,
    testing::Values(
        // Decimal tokens are the id itself, unchecked and without a gateway call.
        ResolveCase{"Decimal", threeTabs, "12", none, none, false, 12, {}, 0},
        ResolveCase{"DecimalPlus", threeTabs, "+7", none, none, false, 7, {}, 0},
        ResolveCase{"DecimalLeadingZeros", threeTabs, "007", none, none, false, 7, {}, 0},
        ResolveCase{"DecimalZero", threeTabs, "0", none, none, false, 0, {}, 0},
        ResolveCase{"DecimalNegative", threeTabs, "-5", none, none, false, -5, {}, 0},
        ResolveCase{"DecimalIgnoresFirst", threeTabs, "12", none, none, true, 12, {}, 0},
        // References index a fresh listing.
        ResolveCase{"RefUpperCase", threeTabs, "T2", none, none, false, 202, {}, 1},
        ResolveCase{"RefSigned", threeTabs, "t+2", none, none, false, 202, {}, 1},
        ResolveCase{"RefLast", threeTabs, "t3", none, none, false, 303, {}, 1},
        ResolveCase{"RefPastEnd", threeTabs, "t4", none, none, false, {}, refNotFound("t4"), 1},
        ResolveCase{"RefKeepsTokenText", threeTabs, "T+4", none, none, false, {}, refNotFound("T+4"), 1},
        ResolveCase{"RefToTextTabId", withoutIdFirst("101"), "t1", none, none, false, {}, refNotFound("t1"), 1},
        ResolveCase{"RefToMissingTabId", withoutIdFirst(std::nullopt), "t1", none, none, false,
                    {}, refNotFound("t1"), 1},
        ResolveCase{"RefIntoNonArray", json::object({{"tabs", threeTabs}}), "t1", none, none, false, {},
                    refNotFound("t1"), 1},
        ResolveCase{"RefIntoMixedArray", json::array({orbislyTab, 5}), "t1", none, none, false, {},
                    refNotFound("t1"), 1},
        // Token errors come before any gateway call.
        ResolveCase{"RefZero", threeTabs, "t0", none, none, false, {}, invalidTab("t0"), 0},
        ResolveCase{"RefNegative", threeTabs, "t-1", none, none, false, {}, invalidTab("t-1"), 0},
        ResolveCase{"RefBare", threeTabs, "t", none, none, false, {}, invalidTab("t"), 0},
        ResolveCase{"Word", threeTabs, "tab", none, none, false, {}, invalidTab("tab"), 0},
        ResolveCase{"OtherLetter", threeTabs, "x1", none, none, false, {}, invalidTab("x1"), 0},
        ResolveCase{"NoTokenNoGlob", threeTabs, none, none, none, false, {}, tabRequired(), 0},
        ResolveCase{"EmptyToken", threeTabs, "", none, none, false, {}, tabRequired(), 0},
        ResolveCase{"FirstAlone", threeTabs, none, none, none, true, {}, tabRequired(), 0},
        // Globs.
        ResolveCase{"TitleAmbiguous", threeTabs, none, none, "*notes*", false, {}, ambiguous(2, notesMatches), 1},
        ResolveCase{"TitleFirst", threeTabs, none, none, "*notes*", true, 202, {}, 1},
        ResolveCase{"TitleSingle", threeTabs, none, none, "*NOTES D*", false, 303, {}, 1},
        ResolveCase{"TitleNoMatch", threeTabs, none, none, "*notez*", false, {}, matchNotFound(), 1},
        ResolveCase{"UrlAndTitleBoth", threeTabs, none, "*example*", "*release*", false, 202, {}, 1},
        ResolveCase{"UrlAndTitleDisjoint", threeTabs, none, "*orbisly*", "*notes*", false, {}, matchNotFound(), 1},
        ResolveCase{"UrlDotAndPlusLiteral",
                    json::array({{{"tabId", 909}, {"url", "https://docsXexample.com/aab.html"}}, notesTab}), none,
                    "https://docs.example.com/a+b.html", none, false, 202, {}, 1},
        ResolveCase{"EmptyUrlMatchesMissingUrl",
                    json::array({orbislyTab, {{"tabId", 404}, {"title", "New Tab"}}, notesTab}), none, "", none,
                    false, 404, {}, 1},
        ResolveCase{"EmptyUrlMatchesNonTextUrl", json::array({orbislyTab, {{"tabId", 505}, {"url", 17}}}), none, "",
                    none, false, 505, {}, 1},
        ResolveCase{"EmptyUrlMatchesNoFullUrl", threeTabs, none, "", none, false, {}, matchNotFound(), 1},
        ResolveCase{"EmptyTitleMatchesMissingTitle",
                    json::array({orbislyTab, {{"tabId", 606}, {"url", "about:blank"}}}), none, none, "", false, 606,
                    {}, 1},
        ResolveCase{"GlobIntoNonArray", json::object({{"tabs", threeTabs}}), none, "*", none, false, {},
                    matchNotFound(), 1},
        ResolveCase{"GlobIntoMixedArray", json::array({orbislyTab, 5}), none, "*orbisly*", none, false, {},
                    matchNotFound(), 1},
        // Glob and token together: the glob decides unless its pick has no integer id.
        ResolveCase{"GlobBeatsToken", threeTabs, "t3", "*orbisly*", none, false, 101, {}, 1},
        ResolveCase{"GlobBeatsBadToken", threeTabs, "bogus", "*orbisly*", none, false, 101, {}, 1},
        ResolveCase{"GlobNotFoundBeforeToken", threeTabs, "t3", "*nowhere*", none, false, {}, matchNotFound(), 1},
        ResolveCase{"GlobAmbiguousBeforeToken", threeTabs, "t1", none, "*notes*", false, {},
                    ambiguous(2, notesMatches), 1},
        ResolveCase{"NoIdThenRef", withoutIdFirst("101"), "t3", "*x.example*", none, false, 303, {}, 2},
        ResolveCase{"FractionalIdThenRef", withoutIdFirst(1.5), "t2", "*x.example*", none, false, 202, {}, 2},
        ResolveCase{"MissingIdThenDecimal", withoutIdFirst(std::nullopt), "55", "*x.example*",
                    none, false, 55, {}, 1},
        ResolveCase{"NoIdThenNoToken", withoutIdFirst(nullptr), none, "*x.example*", none, false, {},
                    tabRequired(), 1},
        ResolveCase{"NoIdThenInvalidToken", withoutIdFirst(nullptr), "bogus", "*x.example*", none, false, {},
                    invalidTab("bogus"), 1},
        ResolveCase{"FirstPickWithoutIdThenRef",
                    json::array({{{"title", "notes a"}, {"tabId", nullptr}}, {{"title", "notes b"}, {"tabId", 9}}}),
                    "t2", none, "notes*", true, 9, {}, 2}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// Each case resolves through the TabTarget form and the form taking a token plus TabMatchOptions,
// and both must give the same id as the field-by-field form. Every case needs one listing per call
// (a ref or a glob), hence two per case.
TEST(TabTargetResolveEntryPoints, GroupsForwardEveryField) {
    TempHome home;
    ScopedEnvironment env(home.environment());
    FakeGateway gateway(home.socketPath());
    gateway.on("list_tabs", Reply::result(threeTabs));
    const plr::UDSClient client(home.socketPath().string());

    struct Fields {
        std::optional<std::string> token, matchUrl, matchTitle;
        bool first;
        std::int64_t expected;
    };
    const std::vector<Fields> cases = {
        {"t3", none, none, false, 303},
        {none, "*orbisly*", none, false, 101},
        {none, none, "*release*", false, 202},
        {none, none, "*notes*", true, 202},
    };
    for (const auto& f : cases) {
        // Aggregate initialisation fills token, matchUrl, matchTitle and first in declaration
        // order, so the struct's member order matters here.
        const plr::TabTarget target{f.token, f.matchUrl, f.matchTitle, f.first};
        const plr::TabMatchOptions match{f.matchUrl, f.matchTitle, f.first};
        expectOutcome(resolveCapturing([&] { return plr::resolveTabId(client, target); }), f.expected, {});
        expectOutcome(resolveCapturing([&] { return plr::resolveTabId(client, f.token, match); }), f.expected, {});
    }
    EXPECT_EQ(gateway.count("list_tabs"), 2u * cases.size());
}

// A gateway error reply is printed as a JSON object holding only its code and message, with exit
// code 1. This happens on both the glob path and the ref path, and each call asks for the listing
// once, without retrying.
TEST(TabTargetResolveEntryPoints, GatewayFailurePassesThrough) {
    TempHome home;
    ScopedEnvironment env(home.environment());
    FakeGateway gateway(home.socketPath());
    gateway.on("list_tabs", Reply::error({{"code", "not_allowed"}, {"message", "Denied"}}));
    const plr::UDSClient client(home.socketPath().string());
    const json printed = {{"error", "not_allowed"}, {"message", "Denied"}};

    expectOutcome(resolveCapturing([&] { return plr::resolveTabId(client, none, "*", none, false); }), {}, printed);
    expectOutcome(resolveCapturing([&] { return plr::resolveTabId(client, "t1", none, none, false); }), {}, printed);
    EXPECT_EQ(gateway.count("list_tabs"), 2u);
}

} // namespace
