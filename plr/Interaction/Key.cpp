/*
 * Implements the key command. It declares the tab-matching options, the positional words and a
 * modifiers option. It then resolves the target tab through the gateway, sends a key_tab request
 * and records a step. The sent parameters carry the modifiers split into a list, while the step
 * keeps them as one string.
 */
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"
#include "plr/Interaction/KeyModifiers.hpp"

namespace plr {

void Key::declare(CLI::App& app) {
    match.declare(app);
    addPositionalWords(app, "args", args, "tab ID/ref and key, or just key when --match-url/title is used");
    addOption(app, "modifiers", modifiers, "modifiers をカンマ区切り (alt,ctrl,cmd,shift)");
}

void Key::run() {
    const UDSClient client = gatewayClient();
    const TabWords words = splitTabWords(
        match, args, {"Usage: plr key <tab> <key> or plr key --match-url <glob> <key>", "key_required", "key is required"});
    const std::string& key = args[words.start];  // further words are ignored

    const std::int64_t tabId = resolveTabId(client, words.tabToken, match);
    JSON params{{"tabId", tabId}, {"key", key}};
    JSON step{{"op", "key"}, {"tabId", tabId}, {"key", key}};
    if (modifiers) {
        // For example "ctrl, shift" is sent as ["ctrl", "shift"]: the split happens at the comma
        // and the space before shift is trimmed.
        params["modifiers"] = splitModifiers(*modifiers);
        step["modifiers"] = *modifiers;  // recorded as typed
    }
    performAndRecord(client, "key_tab", params, step);
}

} // namespace plr
