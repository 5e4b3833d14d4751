#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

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
// source, so the copy is staged and moved into place. The staging folder is made exclusively,
// so it is never an existing entry, and the copy sits one level down in it, so it never lists
// as a plugin; it is removed whatever fails.
void replaceFromWithin(const fs::path& source, const fs::path& destination) {
    std::string pattern = (destination.parent_path() / ".plr-install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot create a staging folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    const fs::path staging = pattern;
    try {
        copyPluginSource(source, staging / "plugin");
        fs::remove_all(destination);
        fs::rename(staging / "plugin", destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    fs::remove(staging);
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
    if (exists && !force)
        reportError({{"error", "plugin_exists"},
                     {"message", pluginName + " is already installed. Use --force to replace it."}});
    // Only a real directory at the destination can hold the source: anything else, a symbolic
    // link (even one that loops) included, is removed as itself.
    std::error_code ignored;
    const bool fromWithin = local && fs::symlink_status(destination, ignored).type() == fs::file_type::directory &&
                            liesWithin(localSource, destination);
    // Gone before the fetch: a failing fetch leaves no plugin of that name behind.
    if (exists && !fromWithin) fs::remove_all(destination);

    if (fromWithin) {
        replaceFromWithin(localSource, destination);
    } else if (local) {
        copyPluginSource(localSource, destination);
    } else {
        // Both paths after "--", so neither is read as an option. The ext transport would run
        // the source as a command line: "-c" turns it off over any git configuration, and
        // GIT_ALLOW_PROTOCOL, which would override that, reaches git without "ext".
        runProcess("/usr/bin/env",
                   {"git", "-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--", normalizedGitSource(source),
                    destination.string()},
                   environmentWithoutGitExt(environ));
    }

    if (itemExists(destination / "index.js")) {
        const auto info = pluginInfo(destination, "user");
        printJSON(info ? *info : JSON{{"name", pluginName}, {"path", destination.string()}, {"source", "user"}});
        return;
    }
    fs::remove_all(destination, ignored);
    reportError({{"error", "invalid_plugin"}, {"message", "Installed source does not contain index.js at plugin root."}});
}

} // namespace plr
