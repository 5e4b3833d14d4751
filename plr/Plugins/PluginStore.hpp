#pragma once

#include "plr/Client/JSONWriter.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where gateway plugins live and how they are described; nothing here prints or exits.
namespace plr {

// The optional "plugin.json" beside a plugin's "index.js".
struct PluginManifest {
    std::optional<std::string> name{};
    std::optional<std::string> version{};
    std::optional<std::string> author{};
    std::optional<std::string> description{};
    std::optional<std::vector<std::string>> domains{};
    std::optional<std::vector<std::string>> transforms{};
    std::optional<std::vector<std::string>> commands{};

    bool operator==(const PluginManifest&) const = default;
};

// All or nothing: text that is not JSON, a top level that is not an object, or a known key
// holding another type (null aside) gives no manifest; unknown keys are ignored. Pure.
std::optional<PluginManifest> decodePluginManifest(std::string_view text);

// The present members under their own keys.
JSON encodePluginManifest(const PluginManifest& manifest);

// ~/.plr/plugins as an absolute path, created with its parents on every call; throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path userPluginsDirectory();

// "plugins" in the current directory and in the program's resource directory, those that
// exist, in that order, without repeats.
std::vector<std::filesystem::path> bundledPluginDirectories();

// The plugin info object of a directory holding "index.js", else nothing.
std::optional<JSON> pluginInfo(const std::filesystem::path& directory, std::string_view source);

// The plugins directly inside `directory`, in entry-name order; empty when it cannot be listed.
std::vector<JSON> pluginInfos(const std::filesystem::path& directory, std::string_view source);

// Bundled plugins first, then the user's.
std::vector<JSON> pluginInventory();

// Sorts paths by their last component: code points after canonical composition,
// case-sensitive, stable.
void sortByEntryName(std::vector<std::filesystem::path>& paths);

// The directory name an install source suggests: its last "/"-separated piece less one ".git".
std::string inferredPluginName(std::string_view source);

// Every character but ASCII letters, digits, "_", "." and "-" becomes "-"; "", "." and ".."
// become "plugin", so the result is always one directory name of its own.
std::string sanitizePluginName(std::string_view name);

// True when the source (leading "~" expanded, relative to the current directory) is a directory.
bool localPluginSourceExists(std::string_view source);

// A two-piece owner/name shorthand becomes a URL on the git hosting service; URLs, "git@"
// sources and anything else stay as typed. Pure.
std::string normalizedGitSource(std::string_view source);

// The hosting service's base URL, fixed when the program is built; ends in "/".
std::string_view gitHostingBaseURL();

// The environment for a git child: `environment` ("NAME=value" entries, as in environ) with
// "ext" taken out of GIT_ALLOW_PROTOCOL's list when that variable is set, since it overrides
// git's configuration and so also a "-c protocol.ext.allow=never". Everything else, the rest of
// that list included, is passed on unchanged.
std::vector<std::string> environmentWithoutGitExt(char* const* environment);

// The largest "plugin.json" that is read; a larger one is as unusable as an unreadable one.
inline constexpr std::size_t maxManifestBytes = 1024 * 1024;

// Install fetches every plugin, and install and uninstall take a replaced or removed one apart,
// in a folder of the user plugin directory whose name begins with this; the plugin lies one level
// down in it.
inline constexpr std::string_view stagingFolderPrefix = ".plr-install-";

// True for such a folder, one left by an interrupted or failed install too: named so, and with
// no "index.js" of its own (a plugin that the user named so stays a plugin). Never a plugin,
// and no entry for update.
bool isStagingFolder(const std::filesystem::path& entry);

// Takes apart the staging folders in the user plugin directory `directory` that no living plr
// holds: what a killed or failed command left behind. Never fails.
void removeAbandonedStagingFolders(const std::filesystem::path& directory);

// True when something (of any kind, a dangling symbolic link too) is at the path.
bool itemExists(const std::filesystem::path& path);

} // namespace plr
