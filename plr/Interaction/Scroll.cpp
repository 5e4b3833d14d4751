/*
 * Implements the scroll command. It resolves the tab, sends scroll_tab with the dx/dy deltas under
 * the wire names and records a step under the option names.
 */
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Scroll::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "dy", dy, "縦 delta px (正で下、負で上、デフォルト 0)");
    addOption(app, "dx", dx, "横 delta px (正で右、負で左、デフォルト 0)");
    addOption(app, "atX", atX, "ホイール位置 X (省略時ビューポート中央)");
    addOption(app, "atY", atY, "ホイール位置 Y (省略時ビューポート中央)");
}

void Scroll::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);

    // The wire names the deltas "deltaX"/"deltaY"; the step keeps the option names.
    JSON params{{"tabId", tabId}, {"deltaX", dx}, {"deltaY", dy}};
    JSON step{{"op", "scroll"}, {"tabId", tabId}, {"dx", dx}, {"dy", dy}};
    // The wheel position goes into both objects only when given. The chained assignment writes the
    // same value to each.
    if (atX) params["atX"] = step["atX"] = *atX;
    if (atY) params["atY"] = step["atY"] = *atY;
    performAndRecord(client, "scroll_tab", params, step);
}

} // namespace plr
