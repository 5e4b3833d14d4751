/*
 * Implements plugin list. With --loaded it asks the running gateway which plugins it has loaded.
 * Otherwise it prints the on-disk inventory from pluginInventory: bundled folders first, then the
 * user folder.
 */
#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"

namespace plr {

void PluginList::declare(CLI::App& app) {
    addFlag(app, "loaded", loaded, "起動中 Gateway が実際にロード済みの plugin を表示");
}

void PluginList::run() {
    if (loaded) {
        const UDSClient client = gatewayClient();
        printJSON(client.call("plugins"));
        return;
    }
    const std::vector<JSON> plugins = pluginInventory();
    printJSON(JSON(plugins));
}

} // namespace plr
