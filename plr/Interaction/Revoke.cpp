#include "plr/Client/Printers.hpp"
#include "plr/Interaction/Interaction.hpp"

namespace plr {

void Revoke::declare(CLI::App& app) { target.declare(app); }

// A revocation is never journalled: a flow cannot hold one.
void Revoke::run() {
    const UDSClient client = gatewayClient();
    const std::int64_t tabId = resolveTabId(client, target);
    printJSON(client.call("revoke_tab", JSON{{"tabId", tabId}}));
}

} // namespace plr
