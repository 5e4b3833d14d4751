/*
 * Checks the path helpers of PLRConstants against a temporary home. It covers where the support
 * and log folders land under the XDG variables or their fallbacks, and that those folders come
 * back as mode 0700 after being loosened. It also covers how skill folders follow an environment
 * override without being created, and how tilde expansion treats the current user, named accounts
 * and text it must leave alone. Every test runs with the fixture's temporary home environment
 * applied and one variable unset.
 */
#include "GatewayCore/Constants.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plr::test {
namespace {

// Members are built in order: the home first, then the environment scope that applies its
// variables and unsets one. Destruction runs in reverse, so the environment is restored before the
// home is removed.
class Constants : public ::testing::Test {
protected:
    TempHome home;
    ScopedEnvironment env{home.environment(), {"CODEX_HOME"}};
};

// Returns the setuid, setgid, sticky and rwx bits of a path. If stat fails, a test failure is
// recorded and the zero-initialised struct yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each read re-tightens the folder: after the loop loosens both folders to 0755, a second read
// must report 0700 again.
TEST_F(Constants, PrivateDirectoriesAreCreatedAndResetOnEveryRead) {
#ifndef __APPLE__
    EXPECT_EQ(PLRConstants::supportDir(), home.dataHome() / "Pelorin");
    EXPECT_EQ(PLRConstants::logsDir(), home.stateHome() / "Logs" / "Pelorin");
    EXPECT_EQ(PLRConstants::udsPath(), (home.dataHome() / "Pelorin" / "gateway.sock").string());
    EXPECT_EQ(PLRConstants::auditLogPath(), (home.stateHome() / "Logs" / "Pelorin" / "audit.jsonl").string());
#endif
    // The expected locations are platform-specific, so only the mode checks run everywhere.
    for (const fs::path& dir : {PLRConstants::supportDir(), PLRConstants::logsDir()}) {
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
        ::chmod(dir.c_str(), 0755);
    }
    EXPECT_EQ(modeOf(PLRConstants::supportDir()), 0700u);
    EXPECT_EQ(modeOf(PLRConstants::logsDir()), 0700u);
}

TEST_F(Constants, RelativeXDGDirectoriesAreIgnored) {
#ifndef __APPLE__
    // A relative XDG_DATA_HOME and an empty XDG_STATE_HOME are both expected to be ignored,
    // falling back to the defaults under .local in the home folder.
    ScopedEnvironment relative({{"XDG_DATA_HOME", "relative/data"}, {"XDG_STATE_HOME", ""}});
    EXPECT_EQ(PLRConstants::supportDir(), home.home() / ".local" / "share" / "Pelorin");
    EXPECT_EQ(PLRConstants::logsDir(), home.home() / ".local" / "state" / "Logs" / "Pelorin");
#endif
}

// A regular file in the folder's place is not replaced: the path is still returned, and the file
// keeps its content.
TEST_F(Constants, SupportDirBlockedByAFileIsStillReturned) {
    writeFile(home.supportDir(), "in the way");
    EXPECT_EQ(PLRConstants::supportDir(), home.supportDir());
    EXPECT_EQ(readFile(home.supportDir()), "in the way");
}

TEST_F(Constants, SkillDirectoriesAreComputedButNotCreated) {
    EXPECT_EQ(PLRConstants::claudeSkillsDir(), home.home() / ".claude" / "skills");
    EXPECT_EQ(PLRConstants::codexSkillsDir(), home.home() / ".codex" / "skills");

    // Cases in order: an empty value falls back to the default, a leading tilde expands against
    // the home, an absolute value is used as is, and a relative value resolves against the current
    // working directory. Each case gets skills appended.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"", home.home() / ".codex" / "skills"},
        {"~/agents/codex", home.home() / "agents" / "codex" / "skills"},
        {"~", home.home() / "skills"},
        {"/opt/codex", fs::path("/opt/codex") / "skills"},
        {"rel/codex", fs::current_path() / "rel" / "codex" / "skills"},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnvironment codex({{"CODEX_HOME", value}});
        EXPECT_EQ(PLRConstants::codexSkillsDir(), expected) << "CODEX_HOME=" << value;
    }
    // Computing the skill paths must not create their parent folders.
    EXPECT_FALSE(fs::exists(home.home() / ".claude"));
    EXPECT_FALSE(fs::exists(home.home() / ".codex"));
}

TEST_F(Constants, TildeExpansion) {
    const std::string rootHome = fs::path(::getpwnam("root")->pw_dir).string();
    // A name after the tilde expands only when it matches an account exactly. An unknown name, a
    // longer name sharing a prefix with root, a name with a colon, a tilde not at the start, and
    // the empty string all come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", home.home().string()},
        {"~/a/b", home.home().string() + "/a/b"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"~root", rootHome},
        {"~root/a", rootHome + "/a"},
        {"~rootx/y", "~rootx/y"},
        {"~no:such/x", "~no:such/x"},
        {"a/~/b", "a/~/b"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(PLRConstants::expandTilde(input), expected) << input;
}

// A uid without an account entry (a container's arbitrary uid) has no name to expand.
TEST_F(Constants, TildeExpansionOfTheOwnAccountName) {
    // The second case appends x to the own name, so matching on a prefix alone must not expand it.
    const passwd* account = ::getpwuid(::getuid());
    if (account == nullptr) GTEST_SKIP() << "uid " << ::getuid() << " has no account entry";
    const std::string self = account->pw_name;
    const std::string selfHome = fs::path(account->pw_dir).string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~" + self + "/x", selfHome + "/x"},
        {"~" + self + "x/y", "~" + self + "x/y"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(PLRConstants::expandTilde(input), expected) << input;
}

TEST_F(Constants, HomeFallsBackToTheAccountDatabase) {
    // HOME is unset only for this scope, so homeDirectory has to take the folder from the account
    // entry of the current uid.
    ScopedEnvironment noHome({}, {"HOME"});
    const passwd* account = ::getpwuid(::getuid());
    if (account == nullptr) GTEST_SKIP() << "uid " << ::getuid() << " has no account entry";
    EXPECT_EQ(PLRConstants::homeDirectory(), fs::path(account->pw_dir));
}

} // namespace
} // namespace plr::test
