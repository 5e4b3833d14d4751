#pragma once

#include "plr/Client/Errors.hpp"
#include "plr/Frame/Frame.hpp"

#include <optional>
#include <string>
#include <string_view>

// The plugin group: list, install, remove and update the gateway's plugins in ~/.plr/plugins.
namespace plr {

struct PluginList {
    static constexpr std::string_view declaredName = "list";
    static constexpr std::string_view abstract = "plugin 一覧を表示";

    bool loaded = false;

    void declare(CLI::App& app);
    void run();
};

struct PluginInstall {
    static constexpr std::string_view declaredName = "install";
    static constexpr std::string_view abstract = "~/.plr/plugins に plugin をインストール";

    std::string source;
    std::optional<std::string> name;
    bool force = false;
    bool yes = false;

    void declare(CLI::App& app);
    void run();
};

struct PluginUninstall {
    static constexpr std::string_view declaredName = "uninstall";
    static constexpr std::string_view abstract = "user-installed plugin を削除";

    std::string name;

    void declare(CLI::App& app);
    void run();
};

struct PluginUpdate {
    static constexpr std::string_view declaredName = "update";
    static constexpr std::string_view abstract = "git clone された user plugin を更新";

    std::optional<std::string> name;

    void declare(CLI::App& app);
    void run();
};

// How update reports a failed git run: the error's value as it would be written in source,
// ioError("fatal: \"x\"\n..."), quotes, backslashes and control characters escaped.
std::string errorSourceForm(const CLIError& error);

// The group's entry in the command table: no body of its own, so alone it shows its help.
CommandEntry pluginCommand();

} // namespace plr
