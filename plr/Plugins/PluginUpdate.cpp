#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Files/Folders.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "plr/Plugins/ProcessRunner.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace plr {
namespace {

const char* caseName(CLIError::Kind kind) {
    switch (kind) {
    case CLIError::Kind::gatewayNotRunning: return "gatewayNotRunning";
    case CLIError::Kind::ioError: return "ioError";
    case CLIError::Kind::decodeError: return "decodeError";
    case CLIError::Kind::responseError: return "responseError";
    }
    return "";
}

// `text` with every `from` in it written as `to`.
std::string replacedText(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

JSON failed(const std::string& name, const std::string& error) {
    return {{"name", name}, {"status", "failed"}, {"error", error}};
}

// git's pull in `checkout`, the result object of its run. Where git writes the checkout's path,
// it is written as `shownAs`.
JSON pulled(const std::string& name, const fs::path& checkout, const fs::path& shownAs) {
    const auto shown = [&](const std::string& text) { return replacedText(text, checkout.string(), shownAs.string()); };
    try {
        const std::string output = runProcess("/usr/bin/env", {"git", "-C", checkout.string(), "pull", "--ff-only"});
        return {{"name", name}, {"status", "updated"}, {"output", shown(output)}};
    } catch (const CLIError& error) {
        return failed(name, errorSourceForm(CLIError::ioError(shown(error.text()))));
    }
}

// Pulls into a copy of the plugin and exchanges the copy for it only once git has succeeded, so
// that an update that fails or is interrupted (or killed) leaves the plugin as it was. Pulled in
// place, as a copy cannot stand in for them: a plugin linked into the user plugin directory (its
// target is what is updated), and a checkout whose repository lies elsewhere (".git" a file that
// names it, which a copy would share).
JSON updated(const fs::path& directory, const fs::path& target) {
    const std::string name = target.filename().string();
    std::error_code ec;
    const bool copyable = fs::symlink_status(target, ec).type() == fs::file_type::directory &&
                          fs::symlink_status(target / ".git", ec).type() == fs::file_type::directory;
    if (!copyable) return pulled(name, target, target);
    const StagingFolder staging(directory, stagingFolderPrefix);
    const fs::path staged = staging.path() / "plugin";
    copyTree(listTree(target), staged, stopIfInterrupted);
    JSON result = pulled(name, staged, target);
    stopIfInterrupted();
    if (result.at("status") == "updated") exchangePlaces(staged, target);
    // Leaving, the staging folder goes, with the old plugin after an exchange.
    return result;
}

} // namespace

std::string errorSourceForm(const CLIError& error) {
    std::string text = std::string(caseName(error.kind())) + "(\"";
    for (const char c : error.text()) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '\0': text += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                text += escaped;
            } else {
                text += c;
            }
        }
    }
    return text + "\")";
}

void PluginUpdate::declare(CLI::App& app) {
    addPositional(app, "name", name, "plugin name (省略時は全 user plugin)");
}

void PluginUpdate::run() {
    const fs::path directory = userPluginsDirectory();
    std::vector<fs::path> targets;
    if (name) {
        targets.push_back(directory / sanitizePluginName(*name));
    } else {
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
            if (!isStagingFolder(it->path())) targets.push_back(it->path());
        if (ec) targets.clear();
    }
    sortByEntryName(targets);

    removeAbandonedStagingFolders(directory);
    JSON results = JSON::array();
    for (const auto& target : targets) {
        const std::string targetName = target.filename().string();
        if (!itemExists(target / ".git")) {
            results.push_back({{"name", targetName}, {"status", "skipped"}, {"reason", "not a git checkout"}});
            continue;
        }
        // An interrupt ends plr once the staging folder is gone, with no exception on its way.
        const HeldInterrupts interrupts;
        try {
            results.push_back(updated(directory, target));
        } catch (const Interrupted&) {
        } catch (const std::system_error& error) {
            if (HeldInterrupts::noted() == 0) results.push_back(failed(targetName, error.what()));
        }
    }
    printJSON(results);
}

} // namespace plr
