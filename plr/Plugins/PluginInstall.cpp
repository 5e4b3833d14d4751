#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"
#include "plr/Files/Folders.hpp"

#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace plr {
namespace {

// True when `path` is `directory` or lies below it, after resolving links and dots.
bool liesWithin(const fs::path& path, const fs::path& directory) {
    const std::string inner = fs::weakly_canonical(path).string();
    const std::string outer = fs::weakly_canonical(directory).string();
    return inner == outer || inner.rfind(outer + "/", 0) == 0;
}

void reportPluginExists(const std::string& pluginName) {
    reportError({{"error", "plugin_exists"}, {"message", pluginName + " is already installed. Use --force to replace it."}});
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

    removeAbandonedStagingFolders(directory);
    const bool exists = itemExists(destination);
    if (exists && !force) reportPluginExists(pluginName);
    const bool local = localPluginSourceExists(source);
    // Resolved before anything is removed: the typed path may lead through the destination, as
    // a linked plugin's own path does.
    const fs::path localSource = local ? fs::canonical(PLRConstants::expandTilde(source)) : fs::path();
    // Only a real directory at the destination can hold the source: anything else, a symbolic
    // link (even one that loops) included, is removed as itself.
    std::error_code ignored;
    const bool fromWithin = local && fs::symlink_status(destination, ignored).type() == fs::file_type::directory &&
                            liesWithin(localSource, destination);

    // From here an interrupt is held until the staging folder is gone; then it ends plr.
    const HeldInterrupts interrupts;
    // Gone before the fetch: a failing fetch leaves no plugin of that name behind.
    if (exists && !fromWithin) removeWhole(destination, stagingFolderPrefix);
    // Listed before the staging folder exists, which is then never part of the copy.
    const std::vector<TreeItem> items = local ? listTree(localSource) : std::vector<TreeItem>();

    // Every fetch lands in a staging folder, one level down so that it never lists as a plugin,
    // and takes the plugin's name only once it is complete: a failed or interrupted fetch leaves
    // nothing under the name. A reinstall from the plugin's own folder exchanges the two, so the
    // name holds the old plugin or the new one at every moment.
    bool complete = false;
    bool interrupted = false;
    bool taken = false;  // by another install of the same name meanwhile
    try {
        const StagingFolder staging(directory, stagingFolderPrefix);
        const fs::path fetched = staging.path() / "plugin";
        if (local) {
            copyTree(items, fetched, stopIfInterrupted);
        } else {
            // Both paths after "--", so neither is read as an option. The ext transport would run
            // the source as a command line: "-c" turns it off over any git configuration, and
            // GIT_ALLOW_PROTOCOL, which would override that, reaches git without "ext".
            runProcess("/usr/bin/env",
                       {"git", "-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--",
                        normalizedGitSource(source), fetched.string()},
                       environmentWithoutGitExt(environ));
        }
        stopIfInterrupted();
        complete = itemExists(fetched / "index.js");
        if (complete && fromWithin)
            exchangePlaces(fetched, destination);
        else if (complete)
            try {
                moveIntoPlace(fetched, destination);
            } catch (const fs::filesystem_error& error) {
                if (error.code() != std::errc::file_exists) throw;
                taken = true;
            }
        // Leaving, the staging folder goes, with the replaced plugin after an exchange.
    } catch (const Interrupted&) {
        interrupted = true;
    } catch (...) {
        if (HeldInterrupts::noted() == 0) throw;
        interrupted = true;
    }
    // Out of the catch, the exception is gone: the noted signal ends plr as `interrupts` ends.
    if (interrupted) return;
    if (taken) reportPluginExists(pluginName);
    if (!complete) reportError({{"error", "invalid_plugin"}, {"message", "Installed source does not contain index.js at plugin root."}});

    const auto info = pluginInfo(destination, "user");
    printJSON(info ? *info : JSON{{"name", pluginName}, {"path", destination.string()}, {"source", "user"}});
}

} // namespace plr
