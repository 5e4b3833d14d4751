#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Wait::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "待つ CSS selector");
    addFlag(app, "hidden", hidden, "selector が消えるのを待つ (デフォルトは現れるのを待つ)");
    addOption(app, "ms", ms, "固定 sleep ミリ秒 (selector を使わないとき)");
    addOption(app, "timeout", timeout, "selector のタイムアウト ms (デフォルト 10000)");
}

void Wait::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);

    // What is sent and what is recorded differ: the wire names the values "timeoutMs" and
    // "sleepMs" and always carries "hidden" with a selector; the step keeps the option names,
    // "hidden" only when set, and "ms" whenever it was given.
    JSON params{{"tabId", tabId}, {"timeoutMs", timeout}};
    if (selector) {
        params["selector"] = *selector;
        params["hidden"] = hidden;
    } else if (ms) {
        params["sleepMs"] = *ms;
    } else {
        reportErrorLine("specify --selector or --ms");
    }

    JSON step{{"op", "wait"}, {"tabId", tabId}, {"timeout", timeout}};
    if (selector) {
        step["selector"] = *selector;
        if (hidden) step["hidden"] = true;
    }
    if (ms) step["ms"] = *ms;
    performAndRecord(client, "wait_tab", params, step);
}

} // namespace plr
