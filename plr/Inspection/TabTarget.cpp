/*
 * Turns a command's tab target into a numeric tab id. resolveTabId first tries the URL and title
 * globs against the gateway's "list_tabs" result, which tabsWithRefs numbers with refs. If no glob
 * is given, or the matched tab has no integer id, it falls back to the positional token, read
 * either as a decimal id or as a "tN" ref looked up in a freshly fetched list. Glob matching folds
 * both sides to code points of one case and walks them with a single star backtrack. Every
 * targeting failure goes through reportTargetingError, which adds a hint to run the compact tab
 * listing and does not return.
 */
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Frame/CommandLine.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cstddef>
#include <vector>

namespace plr {
namespace {

const char* const tabHelp = "tab ID or short ref from `plr tabs` (for example: 414636456 or t1)";
const char* const matchUrlHelp = "Resolve the shared tab by URL glob (example: \"*orbisly*\")";
const char* const matchTitleHelp = "Resolve the shared tab by title glob (example: \"*アプリ管理*\")";
const char* const firstHelp = "Use the first matching tab when --match-url/title finds multiple tabs";

const char* const listTabsCommand = "plr tabs --compact";

// Builds the error on top of extra, so any "error", "message", "userMessage" or "nextCommand" keys
// in extra are overwritten, then hands it to reportError. Being [[noreturn]], it lets resolveTabId
// end on a call with no return statement after it.
[[noreturn]] void reportTargetingError(const char* code, std::string message, const char* userMessage,
                                       JSON extra = JSON::object()) {
    JSON object = std::move(extra);
    object["error"] = code;
    object["message"] = std::move(message);
    object["userMessage"] = userMessage;
    object["nextCommand"] = listTabsCommand;
    reportError(object);
}

// ---- Glob matching on code points -------------------------------------------------------

// A byte that is not part of valid UTF-8 becomes a character of its own, placed above the
// Unicode range so it never equals (or case-folds to) a real code point.
constexpr std::int32_t invalidByteBase = 0x110000;

std::int32_t foldCase(std::int32_t c) {
    // Values made from invalid bytes never reach utf8proc, which handles only real code points, so
    // they stay distinct from every character.
    if (c >= invalidByteBase) return c;
    // Simple one-to-one folding: upper then lower joins pairs such as "ſ"/"s" and "ς"/"σ"
    // while keeping every character one character, so "?" still stands for exactly one.
    return utf8proc_tolower(utf8proc_toupper(c));
}

// Decodes text into case-folded code points. For example, the bytes "A", 0xFF, "b" give 'a',
// invalidByteBase + 0xFF, 'b', so a broken byte can match only the same broken byte.
std::vector<std::int32_t> foldedCodePoints(std::string_view text) {
    std::vector<std::int32_t> out;
    // The byte count is an upper bound on the number of code points, so the vector never
    // reallocates.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t c = -1;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &c);
        // On a decode error, exactly one byte is consumed so the loop always advances and decoding
        // resynchronises at the next byte.
        if (length <= 0 || c < 0) {
            out.push_back(invalidByteBase + *bytes);
            ++bytes;
            --remaining;
            continue;
        }
        out.push_back(foldCase(c));
        bytes += length;
        remaining -= length;
    }
    return out;
}

// These are the characters that neither "*" nor "?" may match: LF, VT, FF, CR, NEL and the Unicode
// line and paragraph separators.
bool isLineBreak(std::int32_t c) {
    return c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Greedy matching with one backtrack point (the latest "*"). Remembering only the latest star
// suffices even though stars cannot cross line breaks: an earlier star stretching further
// only narrows the room the later one has before the same line break, so when the latest
// star is blocked by a line break no earlier choice can succeed.
bool matchCodePoints(const std::vector<std::int32_t>& glob, const std::vector<std::int32_t>& text) {
    std::size_t g = 0;
    std::size_t t = 0;
    // starGlob is the glob index just after the latest star; starText is the text index where that
    // star's run currently ends.
    std::size_t starGlob = 0;
    std::size_t starText = 0;
    bool haveStar = false;
    while (t < text.size()) {
        // A star sets the backtrack point and first tries an empty run; consecutive stars simply
        // move the point along.
        if (g < glob.size() && glob[g] == '*') {
            haveStar = true;
            starGlob = ++g;
            starText = t;
            continue;
        }
        // A literal must equal the folded text code point, while "?" takes any one code point that
        // is not a line break. No escape exists, so "*" and "?" are never literals.
        if (g < glob.size() && (glob[g] == '?' ? !isLineBreak(text[t]) : glob[g] == text[t])) {
            ++g;
            ++t;
            continue;
        }
        // On a mismatch, the latest star's run grows by one code point and the glob after the star
        // is retried, but the run may not swallow a line break. Trace of "a*c" against "abd": the
        // star is set at t=1, 'c' fails on 'b' and then on 'd', t reaches 3, and g stops at 'c',
        // so there is no match.
        if (!haveStar || isLineBreak(text[starText])) return false;
        g = starGlob;
        t = ++starText;
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// Returns a reference, so a missing or non-text member yields the caller's empty string, which
// must outlive the result.
const std::string& textMember(const JSON& tab, const char* key, const std::string& empty) {
    const auto it = tab.find(key);
    if (it == tab.end() || !it->is_string()) return empty;
    return it->get_ref<const std::string&>();
}

// Gives nothing when "tabId" is absent; otherwise the result is whatever exactInt64 makes of the
// value.
std::optional<std::int64_t> integerTabId(const JSON& tab) {
    const auto it = tab.find("tabId");
    if (it == tab.end()) return std::nullopt;
    return exactInt64(*it);
}

} // namespace

void TabMatchOptions::declare(CLI::App& app) {
    addOption(app, "matchUrl", matchUrl, matchUrlHelp);
    addOption(app, "matchTitle", matchTitle, matchTitleHelp);
    addFlag(app, "first", first, firstHelp);
}

// Adds the positional tab token first, then the same three options and help texts as
// TabMatchOptions.
void TabTarget::declare(CLI::App& app) {
    addPositional(app, "tab", tab, tabHelp);
    addOption(app, "matchUrl", matchUrl, matchUrlHelp);
    addOption(app, "matchTitle", matchTitle, matchTitleHelp);
    addFlag(app, "first", first, firstHelp);
}

// The characters are checked before from_chars runs, so " 5", "0x5" and "5a" are refused. For
// example, "+42" is parsed as "42", and "-9223372036854775809" fails on range instead of clamping.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes "-" but not "+", and reports values outside the 64-bit range.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The part after "t"/"T" follows parseDecimal's rules, so "t007" gives 7, while "t0", "t-1" and
// "t" give nothing.
std::optional<std::int64_t> parseTabRef(std::string_view token) {
    if (token.empty() || (token.front() != 't' && token.front() != 'T')) return std::nullopt;
    const auto value = parseDecimal(token.substr(1));
    if (!value || *value < 1) return std::nullopt;
    return value;
}

// Both sides are folded the same way, which is what makes the match case-insensitive.
bool globMatches(std::string_view glob, std::string_view text) {
    return matchCodePoints(foldedCodePoints(glob), foldedCodePoints(text));
}

// Refs count from 1 in list order, so "t3" is simply the third tab of this particular listing.
JSON tabsWithRefs(const std::optional<JSON>& listTabsResult) {
    JSON tabs = JSON::array();
    if (!listTabsResult || !listTabsResult->is_array()) return tabs;
    // A single non-object element empties the whole result rather than shifting the refs of later
    // tabs.
    for (const JSON& tab : *listTabsResult)
        if (!tab.is_object()) return tabs;
    std::size_t position = 0;
    // Each tab is copied and given "ref", overwriting any "ref" member it already had.
    for (JSON tab : *listTabsResult) {
        tab["ref"] = "t" + std::to_string(++position);
        tabs.push_back(std::move(tab));
    }
    return tabs;
}

// Missing members take fallbacks: "" for texts and 0 for tabId. A non-object entry becomes all
// fallbacks.
JSON compactTabs(const JSON& tabs) {
    JSON compact = JSON::array();
    if (!tabs.is_array()) return compact;
    for (const JSON& tab : tabs) {
        const auto member = [&tab](const char* key, JSON fallback) {
            if (tab.is_object()) {
                const auto it = tab.find(key);
                if (it != tab.end()) return *it;
            }
            return fallback;
        };
        compact.push_back(JSON{{"ref", member("ref", "")},
                               {"tabId", member("tabId", 0)},
                               {"title", member("title", "")},
                               {"url", member("url", "")}});
    }
    return compact;
}

std::int64_t resolveTabId(const UDSClient& client, const TabTarget& target) {
    return resolveTabId(client, target.tab, target.matchUrl, target.matchTitle, target.first);
}

std::int64_t resolveTabId(const UDSClient& client, const std::optional<std::string>& tabToken,
                          const TabMatchOptions& match) {
    return resolveTabId(client, tabToken, match.matchUrl, match.matchTitle, match.first);
}

std::int64_t resolveTabId(const UDSClient& client, const std::optional<std::string>& tabToken,
                          const std::optional<std::string>& matchUrl, const std::optional<std::string>& matchTitle,
                          bool first) {
    // Globs take precedence: when either is given and a matched tab has an integer id, the token
    // is never consulted.
    if (matchUrl || matchTitle) {
        const JSON tabs = tabsWithRefs(client.call("list_tabs"));
        const std::string empty;
        JSON kept = JSON::array();
        for (const JSON& tab : tabs) {
            // Every glob that is given must match. An absent or non-text URL or title is matched
            // as the empty string, so "*" still accepts it.
            if (matchUrl && !globMatches(*matchUrl, textMember(tab, "url", empty))) continue;
            if (matchTitle && !globMatches(*matchTitle, textMember(tab, "title", empty))) continue;
            kept.push_back(tab);
        }
        if (kept.empty())
            reportTargetingError("tab_match_not_found", "No shared tab matched the supplied URL/title pattern.",
                                 "条件に一致する共有済みタブがありません。Chrome 拡張機能のアイコンから対象タブを共有して、"
                                 "`plr tabs` で一覧を確認してください。");
        // Several matches are an error unless --first is set; with it, the earliest tab in list
        // order wins.
        if (kept.size() > 1 && !first)
            reportTargetingError(
                "ambiguous_tab_match",
                std::to_string(kept.size()) + " shared tabs matched. Pass a tab ID/ref, or add --first.",
                "複数の共有済みタブが条件に一致しました。`plr tabs --compact` で確認して tabId/ref "
                "を指定するか、先頭でよければ --first を付けてください。",
                JSON{{"matches", compactTabs(kept)}});
        if (const auto id = integerTabId(kept.front())) return *id;
        // A match without a usable id leaves the choice to the token.
    }

    // Reached when no glob was given, or when the chosen match lacked an integer tabId.
    if (!tabToken || tabToken->empty())
        reportTargetingError("tab_required", "tab ID/ref or --match-url/--match-title is required.",
                             "操作対象のタブを指定してください。`plr tabs --compact` で ref "
                             "を確認するか、--match-url / --match-title を使えます。");
    const std::string& token = *tabToken;
    // A plain number is returned as the tab id without checking it against the list; only a ref
    // costs a "list_tabs" call.
    if (const auto id = parseDecimal(token)) return *id;
    const auto ref = parseTabRef(token);
    if (!ref)
        reportTargetingError("invalid_tab", "Invalid tab reference: " + token,
                             "tab は数値の tabId か、`t1` のような ref で指定してください。");

    const JSON tabs = tabsWithRefs(client.call("list_tabs"));
    // Refs are 1-based, so t1 is tabs[0]. The unsigned comparison is sound because a ref is at
    // least 1. A ref past the end, or one whose tab has no integer id, ends in tab_ref_not_found.
    if (static_cast<std::uint64_t>(*ref) <= tabs.size())
        if (const auto id = integerTabId(tabs[static_cast<std::size_t>(*ref - 1)])) return *id;
    reportTargetingError("tab_ref_not_found", "No shared tab exists for ref " + token + ".",
                         "指定された ref の共有済みタブが見つかりません。`plr tabs --compact` "
                         "で最新の一覧を確認してください。");
}

} // namespace plr
