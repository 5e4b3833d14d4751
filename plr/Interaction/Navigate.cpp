/*
 * Implements the navigate command. It takes the URL from the positional words as the help text
 * describes, resolves the tab ID through the gateway, then sends navigate_tab and records a step
 * built from those same parameters.
 */
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Navigate::declare(CLI::App& app) {
    match.declare(app);
    addPositionalWords(app, "args", args, "tab ID/ref and URL, or just URL when --match-url/title is used");
}

void Navigate::run() {
    const UDSClient client = gatewayClient();
    const TabWords words = splitTabWords(
        match, args,
        {"Usage: plr navigate <tab> <url> or plr navigate --match-url <glob> <url>", "url_required", "url is required"});
    const std::string& url = args[words.start];  // sent as typed; further words are ignored

    const std::int64_t tabId = resolveTabId(client, words.tabToken, match);
    const JSON params{{"tabId", tabId}, {"url", url}};
    performAndRecord(client, "navigate_tab", params, stepFromParams("navigate", params));
}

} // namespace plr
