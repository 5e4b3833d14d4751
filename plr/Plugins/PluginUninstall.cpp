#include "plr/Client/Printers.hpp"
#include "plr/Files/Folders.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"

namespace plr {

void PluginUninstall::declare(CLI::App& app) {
    addRequiredPositional(app, "name", name, "plugin name");
}

void PluginUninstall::run() {
    // The sanitised name is one directory name other than "." and "..", so the target is
    // always an entry of the user plugin directory; a symbolic link there is removed, not followed.
    const std::filesystem::path directory = userPluginsDirectory();
    const std::filesystem::path target = directory / sanitizePluginName(name);
    removeAbandonedStagingFolders(directory);
    if (!itemExists(target))
        reportError({{"error", "plugin_not_found"}, {"message", name + " is not installed in ~/.plr/plugins"}});
    {
        // Once begun, the removal is finished before an interrupt ends plr. Moved aside first, so
        // that a removal that fails half way never leaves half a plugin listed.
        const HeldInterrupts interrupts;
        removeWhole(target, stagingFolderPrefix);
    }
    printJSON(JSON{{"ok", true}, {"removed", target.string()}});
}

} // namespace plr
