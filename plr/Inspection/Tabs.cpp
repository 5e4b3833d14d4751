/*
 * Lists the gateway's shared tabs, numbered with refs, either as JSON or as tab-separated text
 * lines, optionally cut down to ref, tabId, title and url. An empty list is answered with sharing
 * guidance rather than a bare empty result.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Inspection/GatewayState.hpp"
#include "plr/Inspection/TabTarget.hpp"

namespace plr {
namespace {

// A member as plain text: text unquoted, anything else as its compact JSON, missing as nothing.
std::string plainText(const JSON& tab, const char* key) {
    const auto member = tab.find(key);
    if (member == tab.end()) return "";
    if (member->is_string()) return member->get<std::string>();
    // For example, a numeric tabId 42 prints as 42, and an object prints as its one-line JSON.
    return writeJSON(*member, JSONStyle::compact);
}

} // namespace

void Tabs::declare(CLI::App& app) {
    addFlag(app, "compact", compact, "ref/tabId/title/url だけに絞って表示");
    addOption(app, "format", format, "出力形式: json / text");
}

void Tabs::run() {
    const UDSClient client = gatewayClient();
    JSON tabs = tabsWithRefs(client.call("list_tabs"));
    // Compaction happens before either format, so text output reads the same members.
    if (compact) tabs = compactTabs(tabs);

    if (format == "json") {
        // An empty list prints an object with guidance instead of [], so consumers of json output
        // must accept both shapes.
        if (!tabs.empty()) return printJSON(tabs);
        printJSON(JSON{
            {"tabs", JSON::array()},
            {"permittedTabCount", 0},
            {"userMessage", shareGuidance},
            {"nextCommand", "plr status"},
        });
    } else if (format == "text") {
        if (tabs.empty()) {
            printText("No permitted tabs.\n"
                      "Open Chrome, click the PLR extension icon on the target tab, and choose \"このタブを共有\".\n"
                      "Then run: plr tabs --compact\n");
            return;
        }
        std::string lines;
        for (const auto& tab : tabs)
            lines += plainText(tab, "ref") + "\t" + plainText(tab, "tabId") + "\t[" + plainText(tab, "title") + "]\t" +
                     plainText(tab, "url") + "\n";
        printText(lines);
    } else {
        // As with Table, a bad format is reported only after "list_tabs" has run.
        reportError({{"error", "bad_format"}, {"message", "--format must be json or text"}});
    }
}

} // namespace plr
