/*
 * Finds, describes and names plugins on disk. Plugin folders are gathered from a plugins folder in
 * the current directory, from one beside the executable (both bundled) and from ~/.plr/plugins
 * (user). A folder counts only when it holds index.js, and its optional plugin.json is decoded by
 * the event-driven ManifestReader and re-encoded with only the known members. Entries are sorted
 * by an NFC key, so differently composed names order alike. Helpers also derive and sanitise
 * install names, turn an owner/repo source into a clone URL and strip ext from GIT_ALLOW_PROTOCOL.
 */
#include "plr/Plugins/PluginStore.hpp"

#include "GatewayCore/Constants.hpp"
#include "GatewayCore/JSONLimits.hpp"
#include "plr/Files/Folders.hpp"
#include "plr/Files/WholeFiles.hpp"

#include <utf8proc.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <system_error>

#ifndef PLR_GIT_HOSTING_BASE_URL
#error "PLR_GIT_HOSTING_BASE_URL must be defined by the build"
#endif

namespace fs = std::filesystem;

namespace plr {
namespace {

// The static_assert below stops compilation if the trailing slash is missing, because
// normalizedGitSource appends the repository path directly.
constexpr std::string_view hostingBaseURL = PLR_GIT_HOSTING_BASE_URL;
static_assert(hostingBaseURL.ends_with("/"), "the git hosting base URL must end in \"/\"");

// The order matters: textMember treats every member up to description as text and the ones after
// it as string lists.
enum class Member { name, version, author, description, domains, transforms, commands };

// Lookup table for keys of the top-level object. A key not listed leaves current_ empty, so its
// value is skipped.
constexpr std::array<std::pair<std::string_view, Member>, 7> members = {{
    {"name", Member::name},
    {"version", Member::version},
    {"author", Member::author},
    {"description", Member::description},
    {"domains", Member::domains},
    {"transforms", Member::transforms},
    {"commands", Member::commands},
}};

// Decodes the manifest straight from parser events: no tree is built, so no input can make a
// recursive destructor run deep, and values of unknown keys are only counted through.
class ManifestReader final : public nlohmann::json_sax<JSON> {
public:
    // Filled as parsing goes. It is only meaningful once sax_parse reports the whole text parsed.
    PluginManifest manifest;

    // Null is the only non-string scalar a known member accepts, and it clears the slot:
    // {"name":"a","name":null} leaves no name.
    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool binary(binary_t&) override { return scalar(Kind::other); }
    // A string inside a collected array at depth 2 joins the list, and at depth 1 it fills a text
    // member. Anywhere else it goes through scalar, which rejects it for a list member or at the
    // top level.
    bool string(string_t& text) override {
        if (depth_ == 2 && collecting_) {
            list_.push_back(std::move(text));
            return true;
        }
        if (depth_ == 1 && textMember()) {
            textSlot() = std::move(text);
            return true;
        }
        return scalar(Kind::other);
    }

    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    // Closing the collected array moves its strings into the member's slot, so an empty array
    // gives an empty list, not an absent one.
    bool end_array() override {
        if (depth_ == 2 && collecting_) {
            listSlot() = std::move(list_);
            // Cleared after the move, since a moved-from vector is only guaranteed to be valid,
            // not empty.
            list_.clear();
            collecting_ = false;
        }
        return close();
    }

    // Only top-level keys select a member. A repeated key selects it again, so the last value
    // wins.
    bool key(string_t& key) override {
        if (depth_ == 1) {
            current_.reset();
            for (const auto& [name, member] : members)
                if (key == name) current_ = member;
        }
        return true;
    }

    // Returning false stops the parse, so sax_parse reports failure and decodePluginManifest
    // returns no manifest.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Kind { null, other };

    bool textMember() const { return current_ && *current_ <= Member::description; }

    std::optional<std::string>& textSlot() {
        switch (*current_) {
        case Member::name: return manifest.name;
        case Member::version: return manifest.version;
        case Member::author: return manifest.author;
        // Reached only for description, since textSlot is called only when textMember holds.
        default: return manifest.description;
        }
    }

    std::optional<std::vector<std::string>>& listSlot() {
        switch (*current_) {
        case Member::domains: return manifest.domains;
        case Member::transforms: return manifest.transforms;
        // Reached only for commands, since listSlot is called only for the three list members.
        default: return manifest.commands;
        }
    }

    // A value other than a string (or a list's string) in the places that matter.
    bool scalar(Kind kind) {
        // Depth 0 means the whole document is a scalar, which is not a manifest.
        if (depth_ == 0) return false;
        // A list may hold only strings: any other value, null included, rejects the manifest.
        if (depth_ == 2 && collecting_) return false;
        // A known member at the top level: null clears it, and any other non-string value is
        // rejected. Values under unknown keys, and values nested inside them, pass unchecked.
        if (depth_ == 1 && current_) {
            if (kind != Kind::null) return false;
            if (textMember()) textSlot().reset();
            else listSlot().reset();
        }
        return true;
    }

    // Rejects a top-level array, any container where a known member expects text, an object where
    // it expects a list, and any container inside a collected list. Otherwise it enters one level
    // and fails beyond maxJSONNesting.
    bool open(bool array) {
        if (depth_ == 0 && array) return false;
        if (depth_ == 1 && current_) {
            // For example {"domains": {}} fails because domains must be an array, and {"name": []}
            // fails because name is text.
            if (!array || textMember()) return false;
            collecting_ = true;
            list_.clear();
        } else if (depth_ == 2 && collecting_) {
            return false;
        }
        return ++depth_ <= GatewayCore::maxJSONNesting;
    }

    bool close() {
        --depth_;
        return true;
    }

    // Counts open containers: 1 means inside the top-level object.
    std::size_t depth_ = 0;
    // The known member named by the last top-level key, or empty after an unknown key.
    std::optional<Member> current_;
    // Set while the array of a list member is open. Its strings gather in list_ until that array
    // ends.
    bool collecting_ = false;
    std::vector<std::string> list_;
};

// The directory holding the running executable: the resource directory of a command-line
// program's bundle.
std::optional<fs::path> resourceDirectory() {
    std::error_code ec;
#ifdef __APPLE__
    // Called first with a zero size to learn the needed size, then again with a buffer of that
    // size. canonical then resolves links and dots in the returned path.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    const fs::path executable = fs::canonical(buffer.c_str(), ec);
#else
    // Elsewhere the executable is found through the /proc/self/exe link. Where that link cannot be
    // read, there is no resource directory.
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
#endif
    if (ec || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

// The comparison key of an entry name: its canonical composition, whose UTF-8 bytes order as
// its code points do. Names that are not UTF-8 compare by their bytes.
std::string entryNameKey(const fs::path& path) {
    const std::string name = path.filename().string();
    // utf8proc_NFC returns a malloc'd buffer, freed here with std::free. It returns null for a
    // name that is not valid UTF-8, and then the raw bytes are used.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
    if (!composed) return name;
    return reinterpret_cast<const char*>(composed.get());
}

// Splits at '/' and drops empty pieces, so "a//b/" gives "a" and "b", and "" or "/" gives none.
// The loop also runs when start equals the size, so the last piece is taken.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Only ASCII letters, digits, underscore, dot and hyphen are accepted. sanitizePluginName replaces
// everything else.
bool safeNameCharacter(utf8proc_int32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

} // namespace

std::optional<PluginManifest> decodePluginManifest(std::string_view text) {
    // The reader would take a NUL byte for the end of the text and ignore what follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ManifestReader reader;
    // The final true asks for a strict parse, so any content after the value also fails.
    const bool complete = JSON::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    if (!complete) return std::nullopt;
    return std::move(reader.manifest);
}

// Absent members are left out rather than written as null, so decoding the result gives back the
// same manifest.
JSON encodePluginManifest(const PluginManifest& manifest) {
    JSON object = JSON::object();
    auto put = [&](const char* key, const auto& member) {
        if (member) object[key] = *member;
    };
    put("name", manifest.name);
    put("version", manifest.version);
    put("author", manifest.author);
    put("description", manifest.description);
    put("domains", manifest.domains);
    put("transforms", manifest.transforms);
    put("commands", manifest.commands);
    return object;
}

// Created on every call, with any missing parents. create_directories throws on failure, and
// pluginInventory catches that.
fs::path userPluginsDirectory() {
    const fs::path directory = fs::absolute(PLRConstants::homeDirectory() / ".plr" / "plugins");
    fs::create_directories(directory);
    return directory;
}

// The current directory comes first, then the executable's folder. The second is skipped when it
// equals the first after lexical normalisation only; links are not resolved for this comparison.
std::vector<fs::path> bundledPluginDirectories() {
    std::vector<fs::path> found;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        const fs::path candidate = cwd / "plugins";
        if (fs::exists(candidate, ec)) found.push_back(candidate);
    }
    if (const auto resources = resourceDirectory()) {
        const fs::path candidate = *resources / "plugins";
        const bool taken = std::any_of(found.begin(), found.end(), [&](const fs::path& path) {
            return path.lexically_normal() == candidate.lexically_normal();
        });
        if (!taken && fs::exists(candidate, ec)) found.push_back(candidate);
    }
    return found;
}

// The environment array must end with a null pointer, as environ does. Entries are copied, but
// GIT_ALLOW_PROTOCOL is rebuilt without its ext entries, so "ext:https:ext:ssh" becomes
// "https:ssh". The variable itself is kept even when nothing remains in it.
std::vector<std::string> environmentWithoutGitExt(char* const* environment) {
    constexpr std::string_view allowed = "GIT_ALLOW_PROTOCOL=";
    std::vector<std::string> entries;
    for (char* const* entry = environment; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.substr(0, allowed.size()) != allowed) {
            entries.emplace_back(text);
            continue;
        }
        std::string kept;
        std::string_view list = text.substr(allowed.size());
        for (;;) {
            const auto colon = list.find(':');
            const std::string_view protocol = list.substr(0, colon);
            if (protocol != "ext") kept.append(kept.empty() ? "" : ":").append(protocol);
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
        entries.push_back(std::string(allowed) + kept);
    }
    return entries;
}

// symlink_status does not follow links, so a dangling symbolic link still counts as existing. An
// error counts as absent.
bool itemExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A folder with the staging prefix that holds index.js at its top is treated as a plugin, not as
// staging.
bool isStagingFolder(const fs::path& entry) {
    return entry.filename().string().starts_with(stagingFolderPrefix) && !itemExists(entry / "index.js");
}

// Only real directories, not links to them, go to removeIfAbandoned. An error opening or stepping
// through the listing ends the sweep without a report.
void removeAbandonedStagingFolders(const fs::path& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code kind; isStagingFolder(it->path()) && it->symlink_status(kind).type() == fs::file_type::directory)
            removeIfAbandoned(it->path());
}

std::optional<JSON> pluginInfo(const fs::path& directory, std::string_view source) {
    if (!itemExists(directory / "index.js")) return std::nullopt;
    std::optional<PluginManifest> manifest;
    try {
        // readWholeFile caps the size at maxManifestBytes. An invalid manifest gives nullopt from
        // decoding rather than an exception, and both cases end the same way.
        manifest = decodePluginManifest(readWholeFile(directory / "plugin.json", {.maxBytes = maxManifestBytes}));
    } catch (const std::exception&) {
        // Missing, not a regular file, too large or unreadable: no manifest.
    }

    JSON info = manifest ? encodePluginManifest(*manifest) : JSON::object();
    // When the manifest's name is null or absent, the folder name is used instead.
    if (!manifest || !manifest->name) info["name"] = directory.filename().string();
    info["source"] = std::string(source);
    std::error_code ec;
    const fs::path absolute = fs::absolute(directory, ec);
    info["path"] = (ec ? directory : absolute).string();
    return info;
}

std::vector<JSON> pluginInfos(const fs::path& directory, std::string_view source) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // An error at any point in the listing gives no plugins from this directory at all, not a
    // partial list.
    if (ec) return {};
    sortByEntryName(entries);
    std::vector<JSON> infos;
    for (const auto& entry : entries)
        if (auto info = pluginInfo(entry, source)) infos.push_back(std::move(*info));
    return infos;
}

std::vector<JSON> pluginInventory() {
    std::vector<JSON> all;
    for (const auto& directory : bundledPluginDirectories()) {
        auto infos = pluginInfos(directory, "bundled");
        // Bundled plugins come first, in directory order, and user plugins follow.
        std::move(infos.begin(), infos.end(), std::back_inserter(all));
    }
    try {
        auto infos = pluginInfos(userPluginsDirectory(), "user");
        std::move(infos.begin(), infos.end(), std::back_inserter(all));
    } catch (const std::exception&) {
        // A user directory that cannot be made leaves only the bundled plugins.
    }
    return all;
}

void sortByEntryName(std::vector<fs::path>& paths) {
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(paths.size());
    // Each key is computed once per path. The stable sort keeps entries with equal keys, such as
    // two compositions of one name, in listing order.
    for (auto& path : paths) keyed.emplace_back(entryNameKey(path), std::move(path));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(keyed[i].second);
}

// Takes the last non-empty slash piece and removes one ".git" suffix: "user/repo.git/" gives
// "repo". A source of only slashes gives "plugin", while ".git" gives an empty name, which
// sanitizePluginName then turns into "plugin".
std::string inferredPluginName(std::string_view source) {
    const auto parts = pieces(source);
    std::string name = parts.empty() ? "plugin" : std::string(parts.back());
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    return name;
}

// Each unsafe byte or character becomes a single hyphen, so "a/é" gives "a--". A name that ends up
// empty, "." or ".." becomes "plugin", which keeps the result a single ordinary path component.
std::string sanitizePluginName(std::string_view name) {
    std::string safe;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    auto remaining = static_cast<utf8proc_ssize_t>(name.size());
    while (remaining > 0) {
        utf8proc_int32_t c = -1;
        utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &c);
        if (length <= 0) length = 1;  // a byte that starts no character counts as one
        // A one-byte character is an ASCII code point, so the cast keeps it exactly.
        safe += length == 1 && safeNameCharacter(c) ? static_cast<char>(c) : '-';
        bytes += length;
        remaining -= length;
    }
    if (safe.empty() || safe == "." || safe == "..") return "plugin";
    return safe;
}

// Any existing directory, after tilde expansion, counts as local, even one that looks like
// owner/repo.
bool localPluginSourceExists(std::string_view source) {
    std::error_code ec;
    return fs::is_directory(PLRConstants::expandTilde(source), ec);
}

// Sources with a scheme or in the git@ form pass through unchanged. Exactly two slash pieces, such
// as "user/repo", become the base URL plus "user/repo.git". Anything else passes through
// unchanged.
std::string normalizedGitSource(std::string_view source) {
    if (source.find("://") != std::string_view::npos || source.starts_with("git@")) return std::string(source);
    if (pieces(source).size() == 2) return std::string(hostingBaseURL) + std::string(source) + ".git";
    return std::string(source);
}

std::string_view gitHostingBaseURL() { return hostingBaseURL; }

} // namespace plr
