/*
 * Fill command. Because declare marks --selector and --value as required, run sends them to
 * "fill_tab" without further checks and journals the step.
 */
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Fill::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "対象の CSS selector");
    requireOption(app, "selector");
    addOption(app, "value", value, "入力する値");
    requireOption(app, "value");
}

void Fill::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    const JSON params{{"tabId", tabId}, {"selector", selector}, {"value", value}};
    performAndRecord(client, "fill_tab", params, stepFromParams("fill", params));
}

} // namespace plr
