/*
 * Runs the audit command: asks the gateway for the last `lines` audit entries and prints its raw
 * reply as JSON.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Inspection/GatewayState.hpp"

namespace plr {

void Audit::declare(CLI::App& app) {
    addOption(app, "lines", lines, "末尾何件 (デフォルト 50)");
}

void Audit::run() {
    const UDSClient client = gatewayClient();
    printJSON(client.callRaw("audit", JSON{{"lines", lines}}));
}

} // namespace plr
