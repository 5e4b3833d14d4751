// The plugin store: names from sources, the manifest decoder, listing order and plugin info.
#include "plr/Files/Folders.hpp"
#include "plr/Plugins/PluginCommands.hpp"
#include "plr/Plugins/PluginStore.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The name is the last non-empty slash-separated part, with one lowercase ".git" suffix removed.
// So "x.git.git" gives "x.git", "repo.GIT" is kept, and ".git" leaves "". An empty source, or one
// made only of slashes, falls back to "plugin".
TEST(PluginNames, InferredFromSources) {
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {
        {"user/repo", "repo"},
        {"https://git.example/user/repo.git", "repo"},
        {"git@git.example:user/repo.git", "repo"},
        {"./plugins/local/", "local"},
        {"//a//b//", "b"},
        {"", "plugin"},
        {"///", "plugin"},
        {"x.git.git", "x.git"},
        {".git", ""},
        {"repo.GIT", "repo.GIT"},
        {"dir/sub.git/", "sub"},
    };
    for (const auto& c : cases) EXPECT_EQ(inferredPluginName(c.source), c.expected) << c.source;
}

// Each code point outside ASCII letters, digits, ".", "_" and "-" becomes one "-". Five katakana
// give five dashes, and the invalid byte \xFF gives one. A slash never survives, so "../../etc"
// stays a single name. "", "." and ".." become "plugin", while "..." is kept.
TEST(PluginNames, SanitisedToOneDirectoryName) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"my plugin", "my-plugin"},
        {"two  spaces", "two--spaces"},
        {"bang!", "bang-"},
        {"a/b", "a-b"},
        {"../../etc", "..-..-etc"},
        {"/abs", "-abs"},
        {"プラグイン", "-----"},
        {"café", "caf-"},
        {"$(rm -rf ~);`x`|'q'\"", "--rm--rf-----x---q--"},
        {"", "plugin"},
        {".", "plugin"},
        {"..", "plugin"},
        {"...", "..."},
        {"Keep_this-1.0", "Keep_this-1.0"},
        {"bad\xFFutf8", "bad-utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizePluginName(c.name), c.expected) << c.name;
}

// These cases show a source such as "user/repo" becomes the hosting base plus the text plus
// ".git". The text is taken verbatim, even when it already ends in ".git" or has extra slashes.
// One part, three parts, a scheme, or an scp-like "host:" form leave the source unchanged.
TEST(PluginNames, GitSourcesNormalised) {
    // The base must end in "/", because sources are appended to it with no separator added.
    const std::string base(gitHostingBaseURL());
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(base.back(), '/');
    const struct {
        const char* source;
        std::string expected;
    } cases[] = {
        {"user/repo", base + "user/repo.git"},
        {"user/repo.git", base + "user/repo.git.git"},
        {"user//repo", base + "user//repo.git"},
        {"/user/repo/", base + "/user/repo/.git"},
        {"repo", "repo"},
        {"a/b/c", "a/b/c"},
        {"https://git.example/a/b", "https://git.example/a/b"},
        {"file:///srv/a", "file:///srv/a"},
        {"x://y", "x://y"},
        {"git@host:a/b", "git@host:a/b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedGitSource(c.source), c.expected) << c.source;
}

// Any member of the wrong type rejects the whole manifest, with no partial result. null counts as
// absent, and unknown keys are ignored at any depth. With duplicate keys the last one wins, but
// every occurrence must still have a valid type. A BOM and surrounding whitespace are accepted.
// Trailing text, a trailing NUL, invalid UTF-8 and very deep nesting are rejected.
TEST(PluginManifestDecoding, AllOrNothing) {
    // The positional order is name, version, author, description, domains, transforms, commands,
    // matching the "every member" text below.
    const PluginManifest full{"n", "1.0", "me", "d", std::vector<std::string>{"a.example"},
                              std::vector<std::string>{}, std::vector<std::string>{"x", "y"}};
    const struct {
        const char* what;
        std::string text;
        // std::nullopt means the text was rejected. By contrast, "{}" yields an engaged manifest
        // whose members are all absent.
        std::optional<PluginManifest> expected;
    } cases[] = {
        {"every member", R"({"name":"n","version":"1.0","author":"me","description":"d","domains":["a.example"],
                            "transforms":[],"commands":["x","y"]})",
         full},
        {"empty object", "{}", PluginManifest{}},
        {"unknown keys ignored, however deep",
         R"({"extra":{"a":[1,{"b":null}],"name":5},"license":"MIT","version":"2"})",
         PluginManifest{.version = "2"}},
        {"null leaves a member absent", R"({"name":null,"domains":null,"author":"a"})", PluginManifest{.author = "a"}},
        {"empty name is present", R"({"name":""})", PluginManifest{.name = ""}},
        {"last duplicate wins", R"({"name":"a","name":"b"})", PluginManifest{.name = "b"}},
        {"leading white space and a byte order mark", "\xEF\xBB\xBF \n{\"name\":\"x\"} \n", PluginManifest{.name = "x"}},
        {"number for text", R"({"version":1})", std::nullopt},
        {"boolean for text", R"({"author":true})", std::nullopt},
        {"object for text", R"({"name":{}})", std::nullopt},
        {"list for text", R"({"description":["d"]})", std::nullopt},
        {"text for a list", R"({"domains":"a.example"})", std::nullopt},
        {"number in a list", R"({"commands":["x",1]})", std::nullopt},
        {"null in a list", R"({"commands":[null]})", std::nullopt},
        {"list in a list", R"({"transforms":[["x"]]})", std::nullopt},
        {"object for a list", R"({"domains":{}})", std::nullopt},
        {"bad member even when a later duplicate is good", R"({"name":1,"name":"b"})", std::nullopt},
        {"top-level list", R"([{"name":"x"}])", std::nullopt},
        {"top-level text", R"("x")", std::nullopt},
        {"top-level null", "null", std::nullopt},
        {"not JSON", "name: x", std::nullopt},
        {"empty text", "", std::nullopt},
        {"truncated", R"({"name":"x")", std::nullopt},
        {"trailing text", R"({"name":"x"} {})", std::nullopt},
        {"a NUL byte and text after the object", std::string("{\"name\":\"x\"}\0garbage", 20), std::nullopt},
        {"a NUL byte after the object", std::string("{\"name\":\"x\"}\0", 13), std::nullopt},
        {"invalid UTF-8 in a string", "{\"name\":\"\xFF\"}", std::nullopt},
        {"nesting beyond the limit", "{\"extra\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
         std::nullopt},
    };
    // Streaming c.what into the assertion names the failing case.
    for (const auto& c : cases) EXPECT_EQ(decodePluginManifest(c.text), c.expected) << c.what;
}

// Only present members are encoded, so an empty name is written. Encoding and then decoding gives
// back an equal manifest.
TEST(PluginManifestDecoding, EncodesPresentMembersOnly) {
    EXPECT_EQ(encodePluginManifest(PluginManifest{}), json::object());
    const PluginManifest manifest{.name = "", .domains = std::vector<std::string>{"a"}};
    EXPECT_EQ(encodePluginManifest(manifest), json::parse(R"({"name":"","domains":["a"]})"));
    EXPECT_EQ(decodePluginManifest(encodePluginManifest(manifest).dump()), manifest);
}

// Sorting compares only the file name, by code point after composition. So "B" comes before "a",
// "plugin-10" before "plugin-2", and the decomposed "éz" ties with the precomposed one. Ties, like
// /x/b and /y/b, keep their input order.
TEST(PluginOrder, CodePointsAfterCompositionStable) {
    // "e" + combining acute composes to "é" (U+00E9), which sorts after every ASCII letter
    // although its first byte, "e", does not; equal names keep their order.
    std::vector<fs::path> paths = {"/d/plugin-2", "/x/b", "/d/e\xCC\x81z", "/d/\xC3\xA9" "a", "/d/B", "/d/plugin-10",
                                   "/y/b", "/d/a", "/d/.hidden", "/d/\xC3\xA9z"};
    sortByEntryName(paths);
    EXPECT_EQ(paths, (std::vector<fs::path>{"/d/.hidden", "/d/B", "/d/a", "/x/b", "/y/b", "/d/plugin-10", "/d/plugin-2",
                                            "/d/\xC3\xA9" "a", "/d/e\xCC\x81z", "/d/\xC3\xA9z"}));
}

// HOME points into the temporary tree, so the user plugin directory and "~" are resolved there.
// The members are built in declaration order, so home must come before env.
class PluginDirectories : public ::testing::Test {
protected:
    TempHome home;
    ScopedEnvironment env{{"HOME", home.home().string()}};
    // The working directory is process-wide and some tests change it. TearDown restores it so
    // later tests start where they expect.
    fs::path cwd = fs::current_path();

    void TearDown() override { fs::current_path(cwd); }

    // index.js is the file that makes a directory a plugin. The manifest, when given, is written
    // as raw text so that invalid JSON can be tested.
    fs::path plugin(const fs::path& directory, const std::optional<std::string>& manifest = std::nullopt) {
        writeFile(directory / "index.js", "module.exports = {};\n");
        if (manifest) writeFile(directory / "plugin.json", *manifest);
        return directory;
    }
};

// Each case expects "source" and "path" in the result. A missing name, or an ignored manifest,
// falls back to the directory name.
TEST_F(PluginDirectories, InfoTakesOnlyTheKnownMembersOfAUsableManifest) {
    const fs::path root = home.root() / "p";
    // A usable manifest of exactly `size` bytes.
    const auto padded = [](std::size_t size) {
        // The head is 14 bytes long. For size 100, 85 spaces and "}" complete it, so size must be
        // at least 15.
        const std::string head = R"({"version":"1")";
        return head + std::string(size - head.size() - 1, ' ') + "}";
    };
    const struct {
        const char* what;
        std::optional<std::string> manifest;
        json expectedExtra;  // besides "source" and "path"
    } cases[] = {
        {"no manifest", std::nullopt, {{"name", "dir"}}},
        {"extra key left out", R"({"name":"Shown","version":"1","homepage":"h","commands":["c"]})",
         {{"name", "Shown"}, {"version", "1"}, {"commands", {"c"}}}},
        {"null name gives the directory name", R"({"name":null,"author":"a"})", {{"name", "dir"}, {"author", "a"}}},
        {"empty name counts", R"({"name":""})", {{"name", ""}}},
        {"unusable manifest", R"({"name":"Shown","domains":"a.example"})", {{"name", "dir"}}},
        {"not JSON", "{", {{"name", "dir"}}},
        {"manifest as large as the bound", padded(maxManifestBytes), {{"name", "dir"}, {"version", "1"}}},
        {"manifest larger than the bound", padded(maxManifestBytes + 1), {{"name", "dir"}}},
    };
    for (const auto& c : cases) {
        // The directory is cleared each time so that a previous case's plugin.json cannot carry
        // over into the next case.
        fs::remove_all(root);
        const fs::path directory = plugin(root / "dir", c.manifest);
        json expected = c.expectedExtra;
        expected["source"] = "user";
        expected["path"] = directory.string();
        EXPECT_EQ(pluginInfo(directory, "user"), expected) << c.what;
    }

    // Without index.js there is no info at all. A plugin.json that is a directory is skipped, and
    // the directory name is used instead.
    fs::remove_all(root);
    writeFile(root / "dir" / "plugin.json", R"({"name":"x"})");
    EXPECT_EQ(pluginInfo(root / "dir", "user"), std::nullopt) << "a manifest without index.js is no plugin";
    fs::create_directories(root / "manifest-dir" / "plugin.json");
    writeFile(root / "manifest-dir" / "index.js", "");
    EXPECT_EQ(pluginInfo(root / "manifest-dir", "bundled"),
              (json{{"name", "manifest-dir"}, {"source", "bundled"}, {"path", (root / "manifest-dir").string()}}));
}

// The listing is sorted by directory name, not by manifest name ("B" named "zzz" stays second).
// Hidden directories and a symlink to a plugin are listed. A directory without index.js and a
// regular file are dropped. A missing or non-directory root yields an empty list rather than an
// error.
TEST_F(PluginDirectories, ListingSortsAndDropsWhatIsNoPlugin) {
    const fs::path root = home.root() / "list";
    plugin(root / "b");
    plugin(root / ".hidden");
    plugin(root / "B", R"({"name":"zzz"})");
    plugin(root / "plugin-2");
    plugin(root / "plugin-10");
    fs::create_directories(root / "a-no-index");
    writeFile(root / "c-file", "");
    fs::create_symlink(root / "b", root / "d-link");

    std::vector<std::string> names;
    for (const auto& info : pluginInfos(root, "bundled")) {
        names.push_back(fs::path(info.at("path").get<std::string>()).filename().string());
        EXPECT_EQ(info.at("source"), "bundled");
    }
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "b", "d-link", "plugin-10", "plugin-2"}));
    EXPECT_TRUE(pluginInfos(root / "missing", "user").empty());
    EXPECT_TRUE(pluginInfos(root / "c-file", "user").empty());
}

TEST_F(PluginDirectories, InventoryListsBundledBeforeUserWithoutMerging) {
    // The bundled directory is found as "plugins" under the working directory, so the test moves
    // there first.
    fs::current_path(home.root());
    plugin(home.root() / "plugins" / "same");
    plugin(home.home() / ".plr" / "plugins" / "same");
    // The two plugins share a name, yet both appear: the bundled one first, then the user one.
    const auto all = pluginInventory();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].at("source"), "bundled");
    EXPECT_EQ(all[0].at("path"), (home.root() / "plugins" / "same").string());
    EXPECT_EQ(all[1].at("source"), "user");
    EXPECT_EQ(all[1].at("path"), (home.home() / ".plr" / "plugins" / "same").string());
}

// The directory is recreated after removal, because the call makes it every time.
TEST_F(PluginDirectories, UserDirectoryCreatedOnEveryCall) {
    const fs::path expected = home.home() / ".plr" / "plugins";
    EXPECT_EQ(userPluginsDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    fs::remove_all(home.home() / ".plr");
    EXPECT_EQ(userPluginsDirectory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));

    fs::remove_all(home.home() / ".plr");
    // Once ~/.plr is a file, userPluginsDirectory throws. pluginInventory still succeeds but lists
    // no user plugins.
    writeFile(home.home() / ".plr", "not a directory");
    EXPECT_THROW(userPluginsDirectory(), fs::filesystem_error);
    std::vector<json> all;
    EXPECT_NO_THROW(all = pluginInventory());
    for (const auto& info : all) EXPECT_NE(info.at("source"), "user");
}

// What killed or failed commands left in the user plugin directory goes; a staging folder in use,
// a plugin that its user named like one, and a link named like one (never followed) stay.
TEST_F(PluginDirectories, AbandonedStagingFoldersAreSwept) {
    const fs::path plugins = userPluginsDirectory();
    // This live StagingFolder is still held by the scope during the sweep and must keep its
    // contents.
    const StagingFolder inUse(plugins, stagingFolderPrefix);
    writeFile(inUse.path() / "plugin" / "index.js", "fetching");
    writeFile(plugins / ".plr-install-Ab12Cd" / "plugin" / "index.js", "left by a killed install");
    writeFile(plugins / ".plr-install-Ef34Gh" / "removed" / "index.js", "left by a killed uninstall");
    // This directory matches the staging prefix but holds index.js at its top like a plugin, and
    // it must stay.
    plugin(plugins / ".plr-install-mine");
    plugin(plugins / "plug");
    plugin(home.root() / "outside");
    // The link matches the prefix too. It must stay, and the plugin it points to outside must be
    // left untouched.
    fs::create_directory_symlink(home.root() / "outside", plugins / ".plr-install-link");

    removeAbandonedStagingFolders(plugins);
    // directory_iterator yields entries in no set order, so both lists are sorted before
    // comparing.
    std::vector<fs::path> left(fs::directory_iterator(plugins), fs::directory_iterator{});
    std::sort(left.begin(), left.end());
    std::vector<fs::path> expected = {inUse.path(), plugins / ".plr-install-link", plugins / ".plr-install-mine",
                                      plugins / "plug"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(inUse.path() / "plugin" / "index.js"), "fetching");
    EXPECT_TRUE(fs::exists(home.root() / "outside" / "index.js"));
}

// A source counts as local when it resolves to an existing directory. Resolution is relative to
// the working directory, with "~/" expanded through HOME and symlinks followed. A file, a missing
// path and the empty string do not count.
TEST_F(PluginDirectories, LocalSourcesAreExistingDirectories) {
    fs::current_path(home.root());
    fs::create_directories(home.root() / "user" / "repo");
    fs::create_directories(home.home() / "tilde");
    writeFile(home.root() / "file", "");
    fs::create_symlink(home.root() / "user", home.root() / "link");
    const struct {
        const char* source;
        bool expected;
    } cases[] = {
        {"user/repo", true}, {"./user/repo/", true}, {"~/tilde", true}, {"link/repo", true},
        {home.root().c_str(), true}, {"file", false}, {"missing", false}, {"", false}, {"~/missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(localPluginSourceExists(c.source), c.expected) << c.source;
}

// Only the exact variable GIT_ALLOW_PROTOCOL is changed. Every colon-separated item equal to "ext"
// is removed, while "extra" and "next" stay. Other entries keep their order and text. Removing the
// only item leaves the variable set but empty.
TEST(GitEnvironment, ExtIsTakenOutOfTheAllowedProtocolsOnly) {
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    } cases[] = {
        {{"HOME=/h", "PATH=/bin"}, {"HOME=/h", "PATH=/bin"}},
        {{"GIT_ALLOW_PROTOCOL=ext"}, {"GIT_ALLOW_PROTOCOL="}},
        {{"A=1", "GIT_ALLOW_PROTOCOL=ext:https:file", "B=2"}, {"A=1", "GIT_ALLOW_PROTOCOL=https:file", "B=2"}},
        {{"GIT_ALLOW_PROTOCOL=file:ext:ssh:ext"}, {"GIT_ALLOW_PROTOCOL=file:ssh"}},
        {{"GIT_ALLOW_PROTOCOL=https:extra:next"}, {"GIT_ALLOW_PROTOCOL=https:extra:next"}},
        {{"GIT_ALLOW_PROTOCOL="}, {"GIT_ALLOW_PROTOCOL="}},
        {{"MY_GIT_ALLOW_PROTOCOL=ext", "GIT_ALLOW_PROTOCOLS=ext"}, {"MY_GIT_ALLOW_PROTOCOL=ext", "GIT_ALLOW_PROTOCOLS=ext"}},
    };
    for (const auto& c : cases) {
        std::vector<char*> environment;
        // The copies keep the strings alive while their data() pointers are in use. The final
        // nullptr terminates the array the way environ is terminated.
        std::vector<std::string> copies = c.given;
        for (auto& entry : copies) environment.push_back(entry.data());
        environment.push_back(nullptr);
        EXPECT_EQ(environmentWithoutGitExt(environment.data()), c.expected) << c.given.front();
    }
}

TEST(PluginUpdateFailure, SourceFormEscapes) {
    EXPECT_EQ(errorSourceForm(CLIError::ioError("")), "ioError(\"\")");
    EXPECT_EQ(errorSourceForm(CLIError::ioError("fatal: \"x\" \\ y\nhint:\tz\r")),
              "ioError(\"fatal: \\\"x\\\" \\\\ y\\nhint:\\tz\\r\")");
    // The explicit length of 5 keeps the embedded NUL in the string.
    EXPECT_EQ(errorSourceForm(CLIError::ioError(std::string("a\x01" "b\0c", 5))), "ioError(\"a\\u{1}b\\0c\")");
    EXPECT_EQ(errorSourceForm(CLIError::ioError("日本語 'q'")), "ioError(\"日本語 'q'\")");
}

} // namespace
} // namespace plr::test
