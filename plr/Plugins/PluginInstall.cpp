#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace plr {
namespace {

struct SourceItem {
    fs::path from;
    fs::path relative;
    fs::file_type type;
};

void listTree(const fs::path& directory, const fs::path& relative, std::vector<SourceItem>& items) {
    for (const auto& entry : fs::directory_iterator(directory)) {
        SourceItem item{entry.path(), relative / entry.path().filename(), entry.symlink_status().type()};
        items.push_back(item);
        if (item.type == fs::file_type::directory) listTree(item.from, item.relative, items);
    }
}

// Copies a local plugin source with every entry, hidden ones included. Symbolic links are
// copied as links, never followed, so nothing outside the source is read or written. The tree
// is listed whole before the first write: a source that holds the user plugin directory is
// copied as it was, not into itself without end. Special files are refused by copy_file.
void copyPluginSource(const fs::path& source, const fs::path& destination) {
    std::vector<SourceItem> items;
    listTree(source, {}, items);
    fs::create_directory(destination);
    for (const auto& item : items) {
        const fs::path target = destination / item.relative;
        if (item.type == fs::file_type::symlink)
            fs::copy_symlink(item.from, target);
        else if (item.type == fs::file_type::directory)
            fs::create_directory(target);
        else
            fs::copy_file(item.from, target);
    }
}

// True when `path` is `directory` or lies below it, after resolving links and dots.
bool liesWithin(const fs::path& path, const fs::path& directory) {
    const std::string inner = fs::weakly_canonical(path).string();
    const std::string outer = fs::weakly_canonical(directory).string();
    return inner == outer || inner.rfind(outer + "/", 0) == 0;
}

// Reinstalling a plugin from its own folder: removing the destination first would delete the
// source, so the copy is staged beside it and moved into place.
void replaceFromWithin(const fs::path& source, const fs::path& destination) {
    fs::path staging = destination;
    staging.replace_filename("." + destination.filename().string() + ".installing");
    fs::remove_all(staging);
    copyPluginSource(source, staging);
    fs::remove_all(destination);
    fs::rename(staging, destination);
}

} // namespace

void PluginInstall::declare(CLI::App& app) {
    addRequiredPositional(app, "source", source, "GitHub repo (user/repo), git URL, or local plugin directory");
    addOption(app, "name", name, "インストール名 (省略時 source から推定)");
    addFlag(app, "force", force, "既存 plugin を置き換える");
    addFlag(app, "yes", yes, "任意 JS を Gateway にロードする警告を確認済みとして進める");
}

void PluginInstall::run() {
    if (!yes)
        reportError({
            {"error", "confirmation_required"},
            {"message", "Plugins run JavaScript inside the local Gateway process. Re-run with --yes if you trust this "
                        "source."},
            {"userMessage", "plugin は Gateway プロセス内で JavaScript として実行されます。信頼できる source "
                            "の場合だけ --yes を付けて再実行してください。"},
        });

    const fs::path directory = userPluginsDirectory();
    const std::string pluginName = sanitizePluginName(name ? *name : inferredPluginName(source));
    const fs::path destination = directory / pluginName;

    const bool local = localPluginSourceExists(source);
    const fs::path localSource = PLRConstants::expandTilde(source);
    const bool exists = itemExists(destination);
    const bool fromWithin = local && exists && liesWithin(localSource, destination);
    if (exists) {
        if (!force)
            reportError({{"error", "plugin_exists"},
                         {"message", pluginName + " is already installed. Use --force to replace it."}});
        // Gone before the fetch: a failing fetch leaves no plugin of that name behind.
        if (!fromWithin) fs::remove_all(destination);
    }

    if (fromWithin) {
        replaceFromWithin(localSource, destination);
    } else if (local) {
        copyPluginSource(localSource, destination);
    } else {
        // Both paths after "--", so neither is read as an option; the ext transport would run
        // the source as a command line, so it stays off whatever the user's git configuration says.
        runProcess("/usr/bin/env", {"git", "-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--",
                                    normalizedGitSource(source), destination.string()});
    }

    if (itemExists(destination / "index.js")) {
        const auto info = pluginInfo(destination, "user");
        printJSON(info ? *info : JSON{{"name", pluginName}, {"path", destination.string()}, {"source", "user"}});
        return;
    }
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    reportError({{"error", "invalid_plugin"}, {"message", "Installed source does not contain index.js at plugin root."}});
}

} // namespace plr
