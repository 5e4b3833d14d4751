/*
 * Merges the gateway's status reply with its shared tab list into one JSON object and prints it,
 * adding counts and, when no tab is shared, guidance on sharing one.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Inspection/GatewayState.hpp"
#include "plr/Inspection/TabTarget.hpp"

namespace plr {

void Inspect::declare(CLI::App& app) {
    addFlag(app, "full", full, "tabs を全フィールドで表示");
}

void Inspect::run() {
    const UDSClient client = gatewayClient();
    const auto status = client.call("status");
    // A missing or non-object status reply becomes an empty object, so the fields below can still
    // be added to it.
    JSON output = status && status->is_object() ? *status : JSON::object();
    const JSON tabs = tabsWithRefs(client.call("list_tabs"));

    const auto extensions = output.find("extensions");
    output["extensionCount"] = extensions != output.end() && extensions->is_array() ? extensions->size() : 0;
    output["permittedTabCount"] = tabs.size();
    output["tabs"] = full ? tabs : compactTabs(tabs);
    if (tabs.empty()) {
        output["userMessage"] = shareGuidance;
        output["nextCommand"] = "plr tabs --compact";
    }
    printJSON(output);
}

} // namespace plr
