/*
 * Click command. It resolves the target tab, copies each option that was given into the
 * "click_tab" parameters, checks that a click target was named, and journals the click as a step.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Action.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Click::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "selector", selector, "クリック対象の CSS selector");
    addOption(app, "id", id, "`plr describe` の element id");
    addFlag(app, "all", all, "`plr describe --all` 由来の id を解決");
    addOption(app, "grid", grid, "`plr describe --grid` 由来の id を解決 (例: 10x10)");
    addOption(app, "limit", limit, "`plr describe --limit` と同じ件数で id を解決");
    addOption(app, "x", x, "X 座標 (px、ビューポート左上から)");
    addOption(app, "y", y, "Y 座標");
}

void Click::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);

    // Only options that were given are sent, so the recorded step holds exactly what the user
    // chose.
    JSON params{{"tabId", tabId}};
    if (selector) params["selector"] = *selector;
    if (id) params["id"] = *id;
    if (all) params["all"] = true;
    if (grid) params["grid"] = *grid;
    if (limit) params["limit"] = *limit;
    if (x) params["x"] = *x;
    if (y) params["y"] = *y;

    // Checked only after the tab is resolved, so targeting errors come first, but before anything
    // is clicked. --x alone, or --all, --grid or --limit without --id, is refused.
    if (!selector && !id && !(x && y))
        reportError({{"error", "bad_params"}, {"message", "specify --selector, --id, or both --x and --y"}});

    performAndRecord(client, "click_tab", params, stepFromParams("click", params));
}

} // namespace plr
