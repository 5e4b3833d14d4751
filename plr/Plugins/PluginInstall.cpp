#include "GatewayCore/Constants.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"
#include "plr/Files/FileDescriptor.hpp"
#include "plr/Files/Folders.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace plr {
namespace {

void stopIfInterrupted() {
    if (HeldInterrupts::noted() != 0) throw std::runtime_error("interrupted");
}

// One regular file with its permission bits. A failed read or write is reported with its own
// cause: a full disk as "No space left on device", not as a general input/output error.
void copyRegularFile(const fs::path& from, const fs::path& to) {
    const auto fail = [&](int error) {
        throw fs::filesystem_error("cannot copy file", from, to, std::error_code(error, std::generic_category()));
    };
    const auto retry = [](auto call) {
        for (;;) {
            const auto result = call();
            if (result >= 0 || errno != EINTR) return result;
            stopIfInterrupted();
        }
    };
    FileDescriptor in(retry([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (in.get() < 0) fail(errno);
    struct stat info{};
    if (::fstat(in.get(), &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(ENOTSUP);
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) fail(errno);

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = retry([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
        if (got < 0) fail(errno);
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = retry([&] { return ::write(out.get(), buffer.data() + done, got - done); });
            if (put < 0) fail(errno);
            done += put;
        }
        stopIfInterrupted();
    }
    if (::fchmod(out.get(), info.st_mode & 0777) != 0) fail(errno);
    if (::close(out.release()) != 0) fail(errno);
}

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

std::vector<SourceItem> sourceTree(const fs::path& source) {
    std::vector<SourceItem> items;
    listTree(source, {}, items);
    return items;
}

// Copies a local plugin source with every entry, hidden ones included. Symbolic links are
// copied as links, never followed, so nothing outside the source is read or written. The tree
// is listed whole before the first write (`sourceTree`): a source that holds the user plugin
// directory is copied as it was, not into itself without end. Special files are refused.
void copyPluginSource(const std::vector<SourceItem>& items, const fs::path& destination) {
    fs::create_directory(destination);
    for (const auto& item : items) {
        stopIfInterrupted();
        const fs::path target = destination / item.relative;
        if (item.type == fs::file_type::symlink)
            fs::copy_symlink(item.from, target);
        else if (item.type == fs::file_type::directory)
            fs::create_directory(target);
        else if (item.type == fs::file_type::regular)
            copyRegularFile(item.from, target);
        else
            throw fs::filesystem_error("cannot copy file", item.from, target,
                                       std::make_error_code(std::errc::not_supported));
    }
}

// True when `path` is `directory` or lies below it, after resolving links and dots.
bool liesWithin(const fs::path& path, const fs::path& directory) {
    const std::string inner = fs::weakly_canonical(path).string();
    const std::string outer = fs::weakly_canonical(directory).string();
    return inner == outer || inner.rfind(outer + "/", 0) == 0;
}

void discardStaging(const fs::path& staging) {
    try {
        removeTree(staging);
    } catch (const fs::filesystem_error&) {
        // A staging folder is never listed: what could not be removed is only litter.
    }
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

    const bool exists = itemExists(destination);
    if (exists && !force)
        reportError({{"error", "plugin_exists"},
                     {"message", pluginName + " is already installed. Use --force to replace it."}});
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
    const std::vector<SourceItem> items = local ? sourceTree(localSource) : std::vector<SourceItem>();

    // Every fetch lands in a staging folder, one level down so that it never lists as a plugin,
    // and takes the plugin's name only once it is complete: a failed or interrupted fetch leaves
    // nothing under the name. A reinstall from the plugin's own folder exchanges the two, so the
    // name holds the old plugin or the new one at every moment.
    const fs::path staging = makeStagingFolder(directory, stagingFolderPrefix);
    const fs::path fetched = staging / "plugin";
    bool complete = false;
    bool interrupted = false;
    try {
        if (local) {
            copyPluginSource(items, fetched);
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
            moveIntoPlace(fetched, destination);
    } catch (...) {
        discardStaging(staging);
        if (HeldInterrupts::noted() == 0) throw;
        interrupted = true;
    }
    // Out of the catch, the exception is gone: the noted signal ends plr as `interrupts` ends.
    if (interrupted) return;
    if (!complete) {
        discardStaging(staging);
        reportError({{"error", "invalid_plugin"}, {"message", "Installed source does not contain index.js at plugin root."}});
    }
    // After an exchange the replaced plugin lies in it.
    removeTree(staging);

    const auto info = pluginInfo(destination, "user");
    printJSON(info ? *info : JSON{{"name", pluginName}, {"path", destination.string()}, {"source", "user"}});
}

} // namespace plr
