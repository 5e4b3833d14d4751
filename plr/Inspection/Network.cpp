/*
 * Turns the network command's filters into a network_tab request for the resolved tab and prints
 * the gateway's raw reply.
 */
#include "plr/Inspection/Network.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Frame/CommandLine.hpp"

namespace plr {

void Network::declare(CLI::App& app) {
    target.declare(app);
    addOption(app, "url", url, "URL glob フィルタ");
    addOption(app, "method", method, "HTTP method フィルタ (GET/POST など)");
    addOption(app, "statusMin", statusMin, "最小 HTTP status (例: 400)");
    addOption(app, "type", type, "type フィルタ (xhr,fetch,document など。カンマ区切り可)");
    addOption(app, "requestId", requestId, "個別 requestId");
    addFlag(app, "body", body, "requestId のレスポンス body を取得");
    addOption(app, "limit", limit, "最大件数 (デフォルト 100)");
}

void Network::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    // tabId and limit are always sent; each filter below is added only when given, and url travels
    // under the key urlPattern.
    JSON params = {{"tabId", tabId}, {"limit", limit}};
    if (url) params["urlPattern"] = *url;
    if (method) params["method"] = *method;
    if (statusMin) params["statusMin"] = *statusMin;
    if (type) params["type"] = *type;
    if (requestId) params["requestId"] = *requestId;
    // Sent only as true: an unset flag leaves the key out instead of sending false.
    if (body) params["body"] = true;
    printJSON(client.callRaw("network_tab", params));
}

} // namespace plr
