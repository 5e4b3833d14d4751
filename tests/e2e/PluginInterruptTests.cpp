// plugin install and update ended by a signal while their git child runs: the child ends with plr.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/TempHome.hpp"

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

    // A git first on PATH that, for a clone, puts a complete plugin where it was asked to, starts
    // a child of its own, writes both process ids to `started` and then runs for ten minutes, as
    // a clone or pull from a slow server would.
    std::map<std::string, std::string> slowGit() {
        const fs::path bin = home.root() / "slow-bin";
        writeFile(bin / "git", "#!/bin/sh\n"
                               "for last; do :; done\n"
                               "case \" $* \" in *' clone '*) mkdir -p \"$last\" && echo '{}' > \"$last/index.js\";; esac\n"
                               "sleep 600 &\n"
                               "echo $$ $! > \"$STARTED.tmp\" && mv \"$STARTED.tmp\" \"$STARTED\"\n"
                               "wait\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        return {{"PATH", bin.string() + ":" + home.environment().at("PATH")}, {"STARTED", started.string()}};
    }

    void waitForGit(BackgroundPlr& plr) {
        ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }, std::chrono::seconds(30)))
            << "git never started: " << plr.finish().err;
        std::ifstream ids(started);
        for (pid_t pid = 0; ids >> pid;) gitProcesses.push_back(pid);
        ASSERT_EQ(gitProcesses.size(), 2u);
        fs::remove(started);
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
            waitForGit(plr);
            plr.sendSignal(signal);
            const RunResult stopped = plr.finish();
            EXPECT_EQ(stopped.status, 128 + signal) << c.what << ": " << stopped.err;
            EXPECT_EQ(stopped.out, "") << c.what;
            for (const pid_t pid : gitProcesses)
                EXPECT_TRUE(waitUntil([&] { return !running(pid); }, std::chrono::seconds(10)))
                    << c.what << ", signal " << signal << ": git process " << pid << " runs on";
            std::vector<fs::path> entries(fs::directory_iterator(plugins), fs::directory_iterator{});
            EXPECT_EQ(entries, std::vector<fs::path>{plugins / "pulled"}) << c.what << ", signal " << signal;
            EXPECT_EQ(readFile(plugins / "pulled" / "index.js"), "pulled");
            for (const pid_t pid : gitProcesses)
                if (running(pid)) ::kill(pid, SIGKILL);
            gitProcesses.clear();
        }
    }
}

} // namespace
} // namespace plr::test
