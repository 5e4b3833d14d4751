#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/UDSClient.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plr {

// The glob options of every command that targets one shared tab.
struct TabMatchOptions {
    std::optional<std::string> matchUrl;
    std::optional<std::string> matchTitle;
    bool first = false;

    void declare(CLI::App& app);
};

// TabMatchOptions plus the optional positional tab token.
struct TabTarget {
    std::optional<std::string> tab;
    std::optional<std::string> matchUrl;
    std::optional<std::string> matchTitle;
    bool first = false;

    void declare(CLI::App& app);
};

// Resolve the target to a tab id. On a targeting error prints the error object and throws
// ExitStatus{1}; gateway failures pass through as UDSClient.call reports them.
std::int64_t resolveTabId(const UDSClient& client, const TabTarget& target);
std::int64_t resolveTabId(const UDSClient& client, const std::optional<std::string>& tabToken,
                          const TabMatchOptions& match);
std::int64_t resolveTabId(const UDSClient& client, const std::optional<std::string>& tabToken,
                          const std::optional<std::string>& matchUrl, const std::optional<std::string>& matchTitle,
                          bool first);

// A "list_tabs" result numbered with "ref" = "t1", "t2", ...; anything but an array of objects
// gives an empty array.
JSON tabsWithRefs(const std::optional<JSON>& listTabsResult);

// Each tab reduced to exactly "ref", "tabId", "title" and "url".
JSON compactTabs(const JSON& tabs);

// "t3" / "T+3" -> 3; nothing for anything else or a value below 1.
std::optional<std::int64_t> parseTabRef(std::string_view token);

// An optional sign and one or more ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// Whole-text, case-insensitive glob: "*" any run, "?" one character (neither matches a line
// break), everything else literal.
bool globMatches(std::string_view glob, std::string_view text);

} // namespace plr
