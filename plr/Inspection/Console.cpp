/*
 * Resolves the chosen tab to its id, asks the gateway for that tab's console log and prints the
 * raw reply unchanged.
 */
#include "plr/Inspection/Console.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"

namespace plr {

void Console::declare(CLI::App& app) { target.declare(app); }

void Console::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    printJSON(client.callRaw("console_tab", JSON{{"tabId", tabId}}));
}

} // namespace plr
