// plugin install and update ended by a signal while their git child runs: the child ends with plr;
// git that asks the user on the terminal meanwhile.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TerminalPlr.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits until `done` holds, at most `bound`; returns whether it did.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PluginInterrupts : public ::testing::Test {
protected:
    TempHome home;
    fs::path plugins = home.home() / ".plr" / "plugins";
    fs::path started = home.root() / "git-started";
    std::vector<pid_t> gitProcesses;

    // The environment with a git first on PATH that runs `script` after starting a child of its
    // own and writing both process ids to `started`; `$last` is its last argument.
    std::map<std::string, std::string> fakeGit(const std::string& script) {
        const fs::path bin = home.root() / "fake-bin";
        writeFile(bin / "git", "#!/bin/sh\n"
                               "for last; do :; done\n"
                               "sleep 600 > /dev/null 2>&1 &\n"
                               "echo $$ $! > \"$STARTED.tmp\" && mv \"$STARTED.tmp\" \"$STARTED\"\n" +
                                   script);
        fs::permissions(bin / "git", fs::perms::owner_all);
        return {{"PATH", bin.string() + ":" + home.environment().at("PATH")}, {"STARTED", started.string()}};
    }

    // For a clone, puts a complete plugin where it was asked to, then runs for ten minutes, as a
    // clone or pull from a slow server would.
    std::map<std::string, std::string> slowGit() {
        return fakeGit("case \" $* \" in *' clone '*) mkdir -p \"$last\" && echo '{}' > \"$last/index.js\";; esac\n"
                       "wait\n");
    }

    // Asks for a password on the terminal, as git over https does, and makes a plugin whose
    // index.js holds the answer.
    std::map<std::string, std::string> askingGit() {
        return fakeGit("printf 'Password for the server: ' > /dev/tty\n"
                       "read answer < /dev/tty\n"
                       "kill $!\n"
                       "mkdir -p \"$last\" && echo \"$answer\" > \"$last/index.js\"\n");
    }

    // Waits for the fake git to write its process ids and takes them; false when it never does.
    bool gitStarted() {
        if (!waitUntil([&] { return fs::exists(started); }, std::chrono::seconds(30))) return false;
        std::ifstream ids(started);
        for (pid_t pid = 0; ids >> pid;) gitProcesses.push_back(pid);
        fs::remove(started);
        return gitProcesses.size() == 2;
    }

    void expectGitEnded(const std::string& what) {
        for (const pid_t pid : gitProcesses)
            EXPECT_TRUE(waitUntil([&] { return !running(pid); }, std::chrono::seconds(10)))
                << what << ": git process " << pid << " runs on";
    }

    std::vector<fs::path> pluginEntries() const {
        return {fs::directory_iterator(plugins), fs::directory_iterator{}};
    }

    ~PluginInterrupts() override {
        for (const pid_t pid : gitProcesses)
            if (running(pid)) ::kill(pid, SIGKILL);
    }
};

// The signal goes to plr alone, not to its process group, as kill(1) or a supervisor sends it.
TEST_F(PluginInterrupts, GitEndsWithPlrAndLeavesNoPlugin) {
    writeFile(plugins / "pulled" / "index.js", "pulled");
    writeFile(plugins / "pulled" / ".git" / "HEAD", "ref: refs/heads/main\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"install", {"plugin", "install", "--yes", "file:///slow/server/fresh.git"}},
        {"update", {"plugin", "update", "pulled"}},
    };
    for (const auto& c : cases) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            BackgroundPlr plr(home, c.args, slowGit());
            ASSERT_TRUE(gitStarted()) << "git never started: " << plr.finish().err;
            plr.sendSignal(signal);
            const RunResult stopped = plr.finish();
            EXPECT_EQ(stopped.status, 128 + signal) << c.what << ": " << stopped.err;
            EXPECT_EQ(stopped.out, "") << c.what;
            expectGitEnded(std::string(c.what) + ", signal " + std::to_string(signal));
            EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "pulled"}) << c.what << ", signal " << signal;
            EXPECT_EQ(readFile(plugins / "pulled" / "index.js"), "pulled");
            for (const pid_t pid : gitProcesses)
                if (running(pid)) ::kill(pid, SIGKILL);
            gitProcesses.clear();
        }
    }
}

const std::vector<std::string> askingInstall = {"plugin", "install", "--yes", "https://example.invalid/owner/fresh.git"};

// On a terminal, git asks the user on it and reads the answer; the terminal is plr's again after.
TEST_F(PluginInterrupts, GitAsksOnTheTerminalAndReadsTheAnswer) {
    TerminalPlr plr(home, askingInstall, askingGit());
    ASSERT_TRUE(gitStarted()) << plr.screen();
    ASSERT_TRUE(plr.waitForScreen("Password for the server: ")) << plr.screen();
    plr.type("open sesame\n");
    const TerminalPlr::Ending ending = plr.finish();
    EXPECT_EQ(ending.status, 0) << plr.screen();
    EXPECT_EQ(ending.foreground, plr.pid()) << "the terminal is not plr's again";
    EXPECT_NE(plr.screen().find("\"name\" : \"fresh\""), std::string::npos) << plr.screen();
    EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "open sesame\n");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "fresh"});
    expectGitEnded("after the answer");
}

// Ctrl+Z typed while git holds the terminal stops plr with git and gives the shell its terminal
// back; when the shell continues plr in the foreground, git gets the terminal again and reads
// the answer.
TEST_F(PluginInterrupts, CtrlZAtGitsQuestionStopsPlrUntilTheShellContinuesIt) {
    TerminalPlr plr(home, askingInstall, askingGit());
    ASSERT_TRUE(gitStarted()) << plr.screen();
    const auto gitHoldsTheTerminal = [&] { return plr.foreground() == gitProcesses.front(); };
    ASSERT_TRUE(plr.waitUntil(gitHoldsTheTerminal)) << "git never got the terminal: " << plr.screen();
    ASSERT_TRUE(plr.waitForScreen("Password for the server: ")) << plr.screen();
    plr.type("\x1a");
    const auto stop = plr.waitForStop(std::chrono::seconds(10));
    ASSERT_TRUE(stop) << "plr was never stopped: " << plr.screen();
    // Under valgrind, which ignores SIGTSTP, plr stops by SIGSTOP.
    EXPECT_EQ(stop->signal, plr.wrapped() ? SIGSTOP : SIGTSTP);
    EXPECT_EQ(stop->foreground, plr.leader()) << "the shell could not take the terminal back";

    plr.resume();
    ASSERT_TRUE(plr.waitUntil(gitHoldsTheTerminal)) << "git did not get the terminal again: " << plr.screen();
    plr.type("open sesame\n");
    const TerminalPlr::Ending ending = plr.finish();
    EXPECT_EQ(ending.status, 0) << plr.screen();
    EXPECT_EQ(ending.foreground, plr.pid()) << "the terminal is not plr's again";
    EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "open sesame\n");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "fresh"});
    expectGitEnded("after the answer");
}

// Ctrl+C or Ctrl+\ typed while git holds the terminal reaches git's group alone, and still ends
// plr by that signal, with git's whole group and the staging folder gone.
TEST_F(PluginInterrupts, KeysThatInterruptGitAtItsQuestionEndPlr) {
    const struct {
        const char* key;
        int signal;
    } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto& c : cases) {
        TerminalPlr plr(home, askingInstall, askingGit());
        ASSERT_TRUE(gitStarted()) << plr.screen();
        ASSERT_TRUE(plr.waitUntil([&] { return plr.foreground() == gitProcesses.front(); }))
            << "git never got the terminal: " << plr.screen();
        ASSERT_TRUE(plr.waitForScreen("Password for the server: ")) << plr.screen();
        plr.type(c.key);
        const TerminalPlr::Ending ending = plr.finish();
        EXPECT_EQ(ending.status, 128 + c.signal) << plr.screen();
        EXPECT_EQ(ending.foreground, plr.pid()) << "signal " << c.signal << ": the terminal is not plr's again";
        expectGitEnded("signal " + std::to_string(c.signal));
        EXPECT_EQ(pluginEntries(), std::vector<fs::path>{}) << "signal " << c.signal;
        for (const pid_t pid : gitProcesses)
            if (running(pid)) ::kill(pid, SIGKILL);
        gitProcesses.clear();
    }
}

} // namespace
} // namespace plr::test
