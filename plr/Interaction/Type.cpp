#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Type::declare(CLI::App& app) {
    match.declare(app);
    addPositionalWords(app, "args", args, "tab ID/ref and text, or just text when --match-url/title is used");
}

void Type::run() {
    const UDSClient client = gatewayClient();
    const TabWords words =
        splitTabWords(match, args,
                      {"Usage: plr type <tab> <text> or plr type --match-url <glob> <text>", "text_required",
                       "text is required"});
    // Words as typed, one space between each two: an empty word leaves two spaces in a row.
    std::string text = args[words.start];
    for (std::size_t i = words.start + 1; i < args.size(); ++i) text += " " + args[i];

    const std::int64_t tabId = resolveTabId(client, words.tabToken, match);
    const JSON params{{"tabId", tabId}, {"text", text}};
    performAndRecord(client, "type_tab", params, stepFromParams("type", params));
}

} // namespace plr
