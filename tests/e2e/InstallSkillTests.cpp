// plr install-skill against fresh homes: what it writes, what it leaves alone, and the lines
// it prints.
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {
namespace {

namespace fs = std::filesystem;

// Every expected output line embeds this build-time version.
const std::string version = PLR_VERSION;

// The document shipped in the bundle beside the built binary: what every successful install must
// write.
std::string shippedDocument() { return readFile(fs::path(PLR_BINARY).parent_path() / "Pelorin_plr.bundle" / "pelorin.md"); }

// An old modification time, so that any rewrite shows whatever the clock's resolution.
const fs::file_time_type longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);

// Each test gets a fresh home, and every skill path is derived from home.home(), so nothing is
// shared between tests.
class InstallSkill : public ::testing::Test {
protected:
    TempHome home;

    fs::path claudeSkills() const { return home.home() / ".claude" / "skills"; }
    fs::path codexSkills() const { return home.home() / ".codex" / "skills"; }
    fs::path claudeFile() const { return claudeSkills() / "pelorin" / "SKILL.md"; }
    fs::path codexFile() const { return codexSkills() / "pelorin" / "SKILL.md"; }
    // A flat pelorin.md directly in the Claude skills folder, which install-skill removes as a
    // legacy file.
    fs::path legacy() const { return claudeSkills() / "pelorin.md"; }

    // Prepends install-skill to the given words; options can set the environment and working
    // directory.
    RunResult install(const std::vector<std::string>& args = {}, const RunOptions& options = {}) {
        std::vector<std::string> words{"install-skill"};
        words.insert(words.end(), args.begin(), args.end());
        return runPlr(home, words, options);
    }
};

// The default target installs Claude Code first, then Codex; on the second run the unchanged
// long-ago times prove that identical files are not rewritten.
TEST_F(InstallSkill, FirstRunInstallsBothThenLeavesIdenticalFilesUntouched) {
    const RunResult first = install();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "installed: v" + version + " at " + claudeFile().string() + "\n" + "installed: v" + version +
                             " at " + codexFile().string() + "\n");
    EXPECT_EQ(readFile(claudeFile()), shippedDocument());
    EXPECT_EQ(readFile(codexFile()), shippedDocument());

    for (const fs::path& file : {claudeFile(), codexFile()}) fs::last_write_time(file, longAgo);
    const RunResult second = install();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "up-to-date: " + claudeFile().string() + " (v" + version + ")\n" + "up-to-date: " +
                              codexFile().string() + " (v" + version + ")\n");
    for (const fs::path& file : {claudeFile(), codexFile()}) EXPECT_EQ(fs::last_write_time(file), longAgo) << file;
}

// One prepared SKILL.md: its content, the line expected with and without --no-upgrade, and whether
// --no-upgrade leaves the content as it was.
struct Installed {
    const char* name;
    std::string content;
    std::string line;            // after the file's path, or the whole line when it has "%s"
    std::string lineNoUpgrade;   // the same with --no-upgrade
    bool keptWithNoUpgrade;
};

// One installed Claude Code file against the shipped document, with and without --no-upgrade.
TEST_F(InstallSkill, DecidesByTheInstalledVersionLine) {
    const std::string doc = shippedDocument();
    const std::string path = claudeFile().string();
    const std::string installed = "installed: v" + version + " at " + path;
    const auto upgraded = [&](const std::string& from) { return "upgraded: v" + from + " -> v" + version + " at " + path; };
    const auto skipped = [&](const std::string& from) {
        return "skipped: installed v" + from + ", bundled v" + version + " at " + path +
               ". Re-run without --no-upgrade to overwrite.";
    };
    const std::string updated = "updated: content changed at " + path + " (v" + version + ")";
    std::string twentyLines;
    for (int i = 0; i < 20; ++i) twentyLines += "line\n";
    const std::string crlf = "version: " + version + "\r\nbody\r\n";

    // The version must be near the top (after 20 lines it is not found) and may follow a heading
    // mark; a trailing space is trimmed, older and newer both count as upgrades, CR LF text is
    // taken as everything after "version: ", and invalid UTF-8 counts as not installed.
    const std::vector<Installed> cases = {
        {"same version, edited", "version: " + version + "\nedited by hand\n", updated, updated, false},
        {"older, behind a heading mark", "# Pelorin version: 0.0.1 \n", upgraded("0.0.1"), skipped("0.0.1"), true},
        {"newer", "---\nversion: 99.0\n---\n", upgraded("99.0"), skipped("99.0"), true},
        {"empty version", "version:\n", upgraded(""), skipped(""), true},
        {"version line out of reach", twentyLines + "version: " + version + "\n", installed, installed, false},
        {"CR LF line ends", crlf, upgraded(crlf.substr(9)), skipped(crlf.substr(9)), true},
        {"no version line", "# notes\n", installed, installed, false},
        {"empty file", "", installed, installed, false},
        {"not UTF-8", "version: " + version + "\n\xff\xfe\n", installed, installed, false},
        {"binary", std::string("\0\x01version: 1\0", 13), upgraded(std::string("1\0", 2)), skipped(std::string("1\0", 2)), true},
    };
    for (const auto& c : cases) {
        // The file is rewritten before each run so the second run cannot see what the first one
        // wrote.
        for (const bool noUpgrade : {false, true}) {
            writeFile(claudeFile(), c.content);
            const RunResult result = noUpgrade ? install({"--target", "claude", "--no-upgrade"}) : install({"--target", "claude"});
            EXPECT_EQ(result.status, 0) << c.name << result.err;
            EXPECT_EQ(result.out, (noUpgrade ? c.lineNoUpgrade : c.line) + "\n") << c.name << " noUpgrade=" << noUpgrade;
            EXPECT_EQ(readFile(claudeFile()), noUpgrade && c.keptWithNoUpgrade ? c.content : doc)
                << c.name << " noUpgrade=" << noUpgrade;
        }
    }
    // With --target claude, no Codex folder is ever created.
    EXPECT_FALSE(fs::exists(codexSkills()));
}

// Not a file we can read as a skill document: replaced, as a file without a version line.
TEST_F(InstallSkill, HugeFileCountsAsNotInstalled) {
    // Even with --no-upgrade and an older version line, the 9 MiB file is overwritten and reported
    // as installed.
    writeFile(claudeFile(), "version: 0.0.1\n" + std::string(9 * 1024 * 1024, 'x'));
    const RunResult result = install({"--target", "claude", "--no-upgrade"});
    EXPECT_EQ(result.out, "installed: v" + version + " at " + claudeFile().string() + "\n");
    EXPECT_EQ(readFile(claudeFile()), shippedDocument());
}

// A SKILL.md kept in dotfiles is a link: it is read through like the file it names, and a write
// replaces the link itself, never what it points to.
TEST_F(InstallSkill, ALinkedSkillFileIsReadThroughAndNeverWrittenThrough) {
    const std::string path = claudeFile().string();
    // linkStays is true only where nothing is written; any write replaces the link with a regular
    // file holding the shipped document.
    const struct {
        const char* name;
        std::optional<std::string> target;  // the linked file's content; nothing for a dangling link
        bool noUpgrade;
        std::string line;
        bool linkStays;
    } cases[] = {
        {"newer, --no-upgrade", "version: 99.0\nmine\n", true,
         "skipped: installed v99.0, bundled v" + version + " at " + path + ". Re-run without --no-upgrade to overwrite.",
         true},
        {"identical", shippedDocument(), false, "up-to-date: " + path + " (v" + version + ")", true},
        {"older", "version: 0.0.1\nmine\n", false, "upgraded: v0.0.1 -> v" + version + " at " + path, false},
        {"same version, edited", "version: " + version + "\nmine\n", true,
         "updated: content changed at " + path + " (v" + version + ")", false},
        {"dangling", std::nullopt, true, "installed: v" + version + " at " + path, false},
    };
    const fs::path elsewhere = home.root() / "dotfiles" / "SKILL.md";
    for (const auto& c : cases) {
        // Each case rebuilds the dotfiles and the skill folder, so no link or file is left over
        // from the previous case.
        fs::remove_all(home.root() / "dotfiles");
        fs::remove_all(claudeFile().parent_path());
        if (c.target) {
            writeFile(elsewhere, *c.target);
            // An old time on the target, so that any write through the link would show in its
            // modification time.
            fs::last_write_time(elsewhere, longAgo);
        }
        fs::create_directories(claudeFile().parent_path());
        fs::create_symlink(elsewhere, claudeFile());

        const RunResult result = c.noUpgrade ? install({"--target", "claude", "--no-upgrade"}) : install({"--target", "claude"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, c.line + "\n") << c.name;
        EXPECT_EQ(fs::is_symlink(claudeFile()), c.linkStays) << c.name;
        EXPECT_EQ(readFile(claudeFile()), c.linkStays ? *c.target : shippedDocument()) << c.name;
        if (c.target) {
            EXPECT_EQ(readFile(elsewhere), *c.target) << c.name;
            EXPECT_EQ(fs::last_write_time(elsewhere), longAgo) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(elsewhere)) << c.name;
        }
    }
}

// A directory where SKILL.md belongs makes the first write fail; plr stops there, so Codex is
// never created and the legacy file stays.
TEST_F(InstallSkill, AFailureStopsBeforeLaterDirectoriesAndTheLegacyFile) {
    writeFile(legacy(), "old");
    fs::create_directories(claudeFile());  // a directory where the file belongs
    const RunResult blocked = install();
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    // rfind(prefix, 0) == 0 is a starts-with check, because the system's error text after the
    // colon varies.
    EXPECT_EQ(blocked.err.rfind("Error: could not write " + claudeFile().string() + ": ", 0), 0u) << blocked.err;
    EXPECT_TRUE(fs::is_directory(claudeFile()));
    EXPECT_FALSE(fs::exists(codexSkills()));
    EXPECT_TRUE(fs::exists(legacy()));

    // Claude Code done, Codex blocked by a file: the first line stays printed.
    fs::remove_all(claudeFile());
    // A regular file where the Codex skills folder belongs makes creating its pelorin folder fail
    // after Claude Code has succeeded.
    writeFile(codexSkills(), "not a folder");
    const RunResult second = install();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "installed: v" + version + " at " + claudeFile().string() + "\n");
    EXPECT_EQ(second.err.rfind("Error: could not create the folder " + (codexSkills() / "pelorin").string() + ": ", 0), 0u)
        << second.err;
    EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(InstallSkill, UnknownTargetTouchesNothing) {
    writeFile(legacy(), "old");
    // Target names match exactly and are case-sensitive; the refusal goes to stdout, exits 1 and
    // writes or removes nothing.
    for (const std::string target : {"Claude", "", "all", "claude,codex"}) {
        const RunResult result = install({"--target", target});
        EXPECT_EQ(result.status, 1) << target;
        EXPECT_EQ(result.out, "error: --target は claude / codex / both のいずれか\n") << target;
        EXPECT_EQ(result.err, "") << target;
    }
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(claudeSkills() / "pelorin"));
    EXPECT_FALSE(fs::exists(home.home() / ".codex"));

    // A missing value for --target is a usage error (64), not the 1 of an unknown name.
    const RunResult missing = install({"--target"});
    EXPECT_EQ(missing.status, 64);
}

// The legacy file goes even with --target codex; for a link, only the link is removed and its
// target is kept, and a dangling link is removed as well.
TEST_F(InstallSkill, LegacyFileGoesWhateverTheTarget) {
    const fs::path kept = home.root() / "kept.md";
    writeFile(kept, "a link's target stays");
    const std::vector<std::pair<const char*, std::function<void()>>> legacies = {
        {"file", [&] { writeFile(legacy(), "old"); }},
        {"link", [&] { fs::create_directories(claudeSkills()); fs::create_symlink(kept, legacy()); }},
        {"dangling link", [&] { fs::create_directories(claudeSkills()); fs::create_symlink(home.root() / "gone", legacy()); }},
    };
    for (const auto& [kind, make] : legacies) {
        make();
        const RunResult result = install({"--target", "codex"});
        EXPECT_EQ(result.status, 0) << kind << result.err;
        EXPECT_EQ(result.out, "installed: v" + version + " at " + codexFile().string() + "\n" + "removed legacy: " +
                                  legacy().string() + "\n")
            << kind;
        // symlink_status is used because exists() follows links and would report a dangling link
        // as already gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(legacy()))) << kind;
        // Removing the Codex folder makes the next kind print installed again rather than
        // up-to-date.
        fs::remove_all(codexSkills());
    }
    EXPECT_EQ(readFile(kept), "a link's target stays");
    EXPECT_FALSE(fs::exists(claudeSkills() / "pelorin"));

    // With no legacy file left, no removed line is printed.
    const RunResult none = install({"--target", "codex"});
    EXPECT_EQ(none.out, "installed: v" + version + " at " + codexFile().string() + "\n");
}

// CODEX_HOME expands a leading "~/" to the home, keeps an absolute path, resolves a relative one
// against the working directory, and falls back to ~/.codex when empty.
TEST_F(InstallSkill, CodexHomeIsHonoured) {
    const fs::path cwd = home.root() / "work";
    fs::create_directories(cwd);
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"~/agents/codex", home.home() / "agents" / "codex" / "skills"},
        {(home.root() / "abs").string(), home.root() / "abs" / "skills"},
        {"rel/codex", cwd / "rel" / "codex" / "skills"},
        {"", codexSkills()},
    };
    for (const auto& [value, skills] : cases) {
        RunOptions options;
        options.env = {{"CODEX_HOME", value}};
        options.cwd = cwd;
        const RunResult result = install({"--target", "codex"}, options);
        const fs::path file = skills / "pelorin" / "SKILL.md";
        EXPECT_EQ(result.out, "installed: v" + version + " at " + file.string() + "\n") << value;
        EXPECT_EQ(readFile(file), shippedDocument()) << value;
    }
}

// A copy of plr elsewhere finds the bundle beside itself first, else the build tree's.
class InstallSkillBundle : public InstallSkill {
protected:
    fs::path bin() const { return home.root() / "bin"; }
    fs::path bundle() const { return bin() / "Pelorin_plr.bundle"; }

    // Only the binary is copied, with no bundle beside it, so the first install falls back to the
    // build tree's bundle.
    void SetUp() override {
        fs::create_directories(bin());
        fs::copy_file(PLR_BINARY, bin() / "plr");
    }

    // Runs the copy in bin rather than PLR_BINARY, so the bundle lookup starts from the copy's
    // folder.
    RunResult installWithCopy(const std::vector<std::string>& args = {}) {
        std::vector<std::string> words{"install-skill"};
        words.insert(words.end(), args.begin(), args.end());
        return runProgram((bin() / "plr").string(), words, home);
    }
};

TEST_F(InstallSkillBundle, BundleBesideTheExecutableWinsOverTheBuildTree) {
    const RunResult fallback = installWithCopy({"--target", "claude"});
    EXPECT_EQ(fallback.out, "installed: v" + version + " at " + claudeFile().string() + "\n");

    // The version line is found even after front matter and with leading spaces; 9.9.9 differs
    // from the installed version, so the file is upgraded.
    const std::string own = "---\nname: pelorin\n---\n\n  version: 9.9.9\n本文\n";
    writeFile(bundle() / "pelorin.md", own);
    const RunResult beside = installWithCopy({"--target", "claude"});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, "upgraded: v" + version + " -> v9.9.9 at " + claudeFile().string() + "\n");
    EXPECT_EQ(readFile(claudeFile()), own);
}

TEST_F(InstallSkillBundle, UnusableDocumentFailsBeforeAnythingIsInstalled) {
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += "line\n";
    // A missing file, no version line, a version line after 20 lines, a capitalised "Version:" and
    // invalid UTF-8 are all refused before anything is written or removed.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Error: could not read " + (bundle() / "pelorin.md").string() + ": "},
        {"---\nname: pelorin\n---\n", "Error: the skill document " + (bundle() / "pelorin.md").string() + " declares no version"},
        {deep + "version: 1\n", "Error: the skill document " + (bundle() / "pelorin.md").string() + " declares no version"},
        {"Version: 1\n", "Error: the skill document " + (bundle() / "pelorin.md").string() + " declares no version"},
        {"version: 1\n\xc3\x28\n", "Error: the skill document " + (bundle() / "pelorin.md").string() + " is not valid UTF-8"},
    };
    for (const auto& [content, message] : cases) {
        // The bundle folder is recreated empty for each case; in the first case it exists but
        // holds no document.
        fs::remove_all(bundle());
        fs::create_directories(bundle());
        if (content) writeFile(bundle() / "pelorin.md", *content);
        writeFile(legacy(), "old");
        const RunResult result = installWithCopy();
        EXPECT_EQ(result.status, 1) << message;
        EXPECT_EQ(result.out, "") << message;
        EXPECT_EQ(result.err.rfind(message, 0), 0u) << result.err;
        EXPECT_FALSE(fs::exists(claudeSkills() / "pelorin")) << message;
        EXPECT_FALSE(fs::exists(codexSkills())) << message;
        EXPECT_TRUE(fs::exists(legacy())) << message;
    }
}

// cmake --install puts the bundle where the installed plr looks first.
TEST_F(InstallSkillBundle, InstalledTreeCarriesTheBundle) {
    const fs::path prefix = home.root() / "prefix";
    // Installs the build into a private prefix, which must place the bundle beside the installed
    // plr.
    const RunResult installed =
        runProgram(PLR_CMAKE_COMMAND, {"--install", PLR_BUILD_DIR, "--prefix", prefix.string()}, home);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const fs::path document = prefix / "bin" / "Pelorin_plr.bundle" / "pelorin.md";
    ASSERT_EQ(readFile(document), shippedDocument());

    // Marked, so that the result shows which bundle was read.
    writeFile(document, "version: installed-tree\n");
    const RunResult result = runProgram((prefix / "bin" / "plr").string(), {"install-skill", "--target", "claude"}, home);
    EXPECT_EQ(result.status, 0) << result.err;
    // The marker version shows that the installed plr read its own bundle and not the build
    // tree's; any text is accepted as a version.
    EXPECT_EQ(result.out, "installed: vinstalled-tree at " + claudeFile().string() + "\n");
}

// Files of the user's beside SKILL.md, named as a temporary of another process might be, stay
// untouched: plr sweeps only what it names itself.
TEST_F(InstallSkill, TheUsersFilesBesideTheSkillAreNeverSwept) {
    // Output is flushed before forking so buffered text is not written twice; the child leaves
    // with _exit, so no test framework cleanup runs in it.
    std::fflush(nullptr);
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    // Reaping the child yields the pid of a process that has ended, which one of the user's file
    // names below carries.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path folder = claudeFile().parent_path();
    // One name carries another number and one the ended pid; both must survive the install with
    // their content unchanged.
    const std::vector<std::string> names = {".SKILL.md.4242.backup", ".SKILL.md." + std::to_string(gone) + ".mine01"};
    for (const std::string& name : names) writeFile(folder / name, "the user's " + name);
    const RunResult result = install({"--target", "claude"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(claudeFile()), shippedDocument());
    for (const std::string& name : names) {
        ASSERT_TRUE(fs::exists(folder / name)) << name << " was removed";
        EXPECT_EQ(readFile(folder / name), "the user's " + name);
    }
}

} // namespace
} // namespace plr::test
