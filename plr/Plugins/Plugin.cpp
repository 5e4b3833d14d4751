/*
 * Builds the plugin group's command entry. It has a name, a summary and no declare callback, with
 * list, install, uninstall and update as its subcommands in that order; each call returns a fresh
 * entry.
 */
#include "plr/Plugins/PluginCommands.hpp"

namespace plr {

CommandEntry pluginCommand() {
    return CommandEntry{
        .name = "plugin",
        .abstract = "PLR plugin をインストール/一覧/削除/更新",
        .discussion = "",
        .declare = nullptr,
        .subcommands =
            {
                command<PluginList>(),
                command<PluginInstall>(),
                command<PluginUninstall>(),
                command<PluginUpdate>(),
            },
    };
}

} // namespace plr
