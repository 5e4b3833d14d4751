/*
 * Updates user plugins by fast-forward pulling each git checkout and prints a JSON array with one
 * result per target. With a name, only that sanitised entry is a target; without one, every entry
 * of the user plugin directory but staging folders, sorted by entry name. Entries without ".git"
 * are skipped, and a failed pull records its error, a CLIError in a quoted source form and a
 * system error as its text.
 */
#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"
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
    // Reached only for a kind the switch does not list; the case name is then empty.
    return "";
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
        // A listing that fails part way drops what was gathered, so the result is an empty array,
        // not a partial one.
        if (ec) targets.clear();
    }
    sortByEntryName(targets);

    JSON results = JSON::array();
    for (const auto& target : targets) {
        const std::string targetName = target.filename().string();
        // Any item named ".git" counts, a plain file or a dangling link too.
        if (!itemExists(target / ".git")) {
            results.push_back({{"name", targetName}, {"status", "skipped"}, {"reason", "not a git checkout"}});
            continue;
        }
        // Pulled where the plugin lies, a linked one where its link leads: git alone decides what
        // changes, and an interrupt leaves what an interrupted pull leaves.
        try {
            // runProcess returns the trimmed output; a nonzero exit throws CLIError::ioError, and
            // a failed start or wait throws std::system_error.
            const std::string output = runProcess("/usr/bin/env", {"git", "-C", target.string(), "pull", "--ff-only"});
            results.push_back({{"name", targetName}, {"status", "updated"}, {"output", output}});
        } catch (const CLIError& error) {
            results.push_back({{"name", targetName}, {"status", "failed"}, {"error", errorSourceForm(error)}});
        } catch (const std::system_error& error) {
            results.push_back({{"name", targetName}, {"status", "failed"}, {"error", error.what()}});
        }
    }
    printJSON(results);
}

} // namespace plr
