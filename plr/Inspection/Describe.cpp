/*
 * Builds a describe_tab request from the tab target and the command's options, then prints the
 * gateway's raw reply without parsing it.
 */
#include "plr/Inspection/Describe.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"

namespace plr {

void Describe::declare(CLI::App& app) {
    target.declare(app);
    addFlag(app, "all", all, "viewport 外の要素も含める");
    addOption(app, "limit", limit, "最大件数 (デフォルト 80)");
    addOption(app, "kind", kind, "kind フィルタ (button/input/link/clickable など)");
    addOption(app, "grid", grid, "viewport を NxM に分割した座標も出す (例: 10x10)");
}

void Describe::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    JSON params = {{"tabId", tabId}, {"all", all}, {"limit", limit}};
    // tabId, all and limit are always sent; kind and grid are left out of the request entirely
    // when they were not given.
    if (kind) params["kind"] = *kind;
    if (grid) params["grid"] = *grid;
    printJSON(client.callRaw("describe_tab", params));
}

} // namespace plr
