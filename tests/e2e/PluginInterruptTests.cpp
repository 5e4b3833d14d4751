// plugin install, update and uninstall ended by a signal while they work, git among them: git and
// all it started end with plr, nothing stays behind; git that asks the user on the terminal, with
// the terminal's keys and a shell's job control reaching plr and git alike.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TerminalPlr.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
using Leader = TerminalPlr::Leader;

// The state letter of a process in /proc ('T' stopped, 'Z' ended but not reaped), or 0 when gone.
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The parent of a process as /proc shows it, else 0.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// A word that a shell reads as itself.
std::string shellWord(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    const char state = stateOf(pid);
    return state != 0 && state != 'Z';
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

// plr started by a shell that turns core dumps off first: SIGQUIT ends plr with one.
const std::vector<std::string> withoutCoreDumps = {"/bin/sh", "-c", "ulimit -c 0 && exec \"$@\"", "sh"};

class PluginInterrupts : public ::testing::Test {
protected:
    TempHome home;
    fs::path plugins = home.home() / ".plr" / "plugins";
    fs::path started = home.root() / "git-started";
    std::vector<pid_t> gitProcesses;  // git and its helper
    pid_t gitsParent = 0;             // plr

    // The environment with a git first on PATH that runs `prelude`, starts `helper` in the
    // background, writes its own process id, the helper's and its parent's to `started`, then runs
    // `script`; `$last` is its last argument.
    Env fakeGit(const std::string& script, const std::string& helper = "sleep 600", const std::string& prelude = "") {
        const fs::path bin = home.root() / "fake-bin";
        writeFile(bin / "git", "#!/bin/sh\n"
                               "for last; do :; done\n" + prelude +
                                   helper + " > /dev/null 2>&1 &\n"
                                   "echo $$ $! $PPID > \"$STARTED.tmp\" && mv \"$STARTED.tmp\" \"$STARTED\"\n" +
                                   script);
        fs::permissions(bin / "git", fs::perms::owner_all);
        return {{"PATH", bin.string() + ":" + home.environment().at("PATH")}, {"STARTED", started.string()}};
    }

    // For a clone, puts a complete plugin where it was asked to, then runs for ten minutes, as a
    // clone or pull from a slow server would. The plugin is there before git says it has started,
    // so that no mkdir of git's is still under way, outliving a killed git, when a test goes on.
    Env slowGit(const std::string& helper = "sleep 600") {
        return fakeGit("wait\n", helper,
                       "case \" $* \" in *' clone '*) mkdir -p \"$last\" && echo '{}' > \"$last/index.js\";; esac\n");
    }

    // Asks for a user name on the terminal, as git over https does for a private repository,
    // and makes a plugin whose index.js holds the answer.
    Env askingGit() {
        return fakeGit("printf \"Username for 'https://example.invalid': \" > /dev/tty\n"
                       "read answer < /dev/tty\n"
                       "kill $!\n"
                       "mkdir -p \"$last\" && echo \"$answer\" > \"$last/index.js\"\n");
    }

    // Waits for the fake git to write its process ids and takes them; false when it never does.
    bool gitStarted(std::chrono::seconds bound = std::chrono::seconds(30)) {
        if (!waitUntil([&] { return fs::exists(started); }, bound)) return false;
        std::ifstream ids(started);
        pid_t git = 0;
        pid_t helper = 0;
        if (!(ids >> git >> helper >> gitsParent)) return false;
        gitProcesses = {git, helper};
        fs::remove(started);
        return true;
    }

    void expectGitEnded(const std::string& what) {
        for (const pid_t pid : gitProcesses)
            EXPECT_TRUE(waitUntil([&] { return !running(pid); }, std::chrono::seconds(10)))
                << what << ": git process " << pid << " runs on";
    }

    // Brings the stopped install back with fg and answers git's question: the answer reaches
    // git and the install ends well.
    void answerAfterFg(TerminalPlr& shell) {
        std::size_t mark = shell.screen().size();
        shell.type("fg\n");
        ASSERT_TRUE(shell.waitForScreen("plr plugin install", mark)) << shell.screen();
        // Answered once git runs again, in the foreground.
        ASSERT_TRUE(waitUntil([&] { return stateOf(gitProcesses.front()) != 'T'; }, std::chrono::seconds(30)))
            << "git was not continued: " << shell.screen();
        shell.type("alice\n");
        mark = shell.screen().size();
        ASSERT_TRUE(shell.typeAtPrompt("echo STATUS=$?", mark)) << shell.screen();
        EXPECT_TRUE(shell.waitForScreen("STATUS=0", mark)) << shell.screen();
        EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "alice\n");
    }

    void endGit() {
        for (const pid_t pid : gitProcesses)
            if (running(pid)) ::kill(pid, SIGKILL);
        gitProcesses.clear();
    }

    std::vector<fs::path> pluginEntries() const {
        std::vector<fs::path> found(fs::directory_iterator(plugins), fs::directory_iterator{});
        std::sort(found.begin(), found.end());
        return found;
    }

    ~PluginInterrupts() override { endGit(); }
};

// The signal goes to plr alone, not to its process group, as kill(1) or a supervisor sends it:
// git ends, and so does what git started, also a helper in a session of its own, out of reach of
// a signal to git's process group.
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
    for (const char* helper : {"sleep 600", "setsid sleep 600"}) {
        for (const auto& c : cases) {
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                const std::string what = std::string(c.what) + ", " + helper + ", signal " + std::to_string(signal);
                BackgroundPlr plr(home, c.args, slowGit(helper), withoutCoreDumps);
                ASSERT_TRUE(gitStarted()) << "git never started: " << plr.finish().err;
                plr.sendSignal(signal);
                const RunResult stopped = plr.finish();
                EXPECT_EQ(stopped.status, 128 + signal) << what << ": " << stopped.err;
                EXPECT_EQ(stopped.out, "") << what;
                expectGitEnded(what);
                EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "pulled"}) << what;
                EXPECT_EQ(readFile(plugins / "pulled" / "index.js"), "pulled");
                endGit();
            }
        }
    }
}

// git gets the signal that plr got, so that it can clean up after itself as it does (its lock
// files); one that will not end by it is killed after a few seconds, and plr still ends by it.
TEST_F(PluginInterrupts, GitGetsTheSignalThatPlrGot) {
    const fs::path cleaned = home.root() / "cleaned";
    const std::vector<std::string> install = {"plugin", "install", "--yes", "file:///slow/server/fresh.git"};
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        Env env = fakeGit("wait\n", "sleep 600",
                          "for s in INT TERM HUP QUIT; do trap \"echo $s > '" + cleaned.string() + "'; exit 1\" $s; done\n");
        BackgroundPlr plr(home, install, env, withoutCoreDumps);
        ASSERT_TRUE(gitStarted()) << plr.finish().err;
        plr.sendSignal(signal);
        EXPECT_EQ(plr.finish().status, 128 + signal);
        expectGitEnded("signal " + std::to_string(signal));
        const std::string names[] = {"", "HUP", "INT", "QUIT", "", "", "", "", "", "", "", "", "", "", "", "TERM"};
        EXPECT_EQ(fs::exists(cleaned) ? readFile(cleaned) : "", names[signal] + "\n") << "signal " << signal;
        fs::remove(cleaned);
        endGit();
    }

    BackgroundPlr stubborn(home, install, fakeGit("while :; do wait; done\n", "sleep 600", "trap '' INT TERM HUP QUIT\n"));
    ASSERT_TRUE(gitStarted()) << stubborn.finish().err;
    stubborn.sendSignal(SIGTERM);
    EXPECT_EQ(stubborn.finish(std::chrono::seconds(60)).status, 128 + SIGTERM);
    expectGitEnded("git that ignores the signal");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{});
}

// plr killed outright can clean nothing up: git ends all the same, by a parent-death signal that
// it can clean up after (SIGTERM), and the next install takes the staging folder that was left
// behind apart.
TEST_F(PluginInterrupts, AKilledInstallLeavesNothingForLong) {
    const fs::path cleaned = home.root() / "cleaned";
    BackgroundPlr plr(home, {"plugin", "install", "--yes", "file:///slow/server/fresh.git"},
                      fakeGit("wait\n", "sleep 600",
                              "mkdir -p \"$last\" && echo '{}' > \"$last/index.js\"\n"
                              "trap \"echo TERM > '" + cleaned.string() + "'; exit 1\" TERM\n"));
    ASSERT_TRUE(gitStarted()) << plr.finish().err;
    plr.sendSignal(SIGKILL);
    EXPECT_EQ(plr.finish().status, 128 + SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !running(gitProcesses.front()); }, std::chrono::seconds(10)))
        << "git runs on after plr was killed";
    EXPECT_EQ(fs::exists(cleaned) ? readFile(cleaned) : "", "TERM\n");
    ASSERT_EQ(pluginEntries().size(), 1u);
    EXPECT_TRUE(pluginEntries().front().filename().string().starts_with(".plr-install-"));

    writeFile(home.root() / "local" / "index.js", "local");
    const RunResult next = runPlr(home, {"plugin", "install", "--yes", "local"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "local"});
}

// Two installs of one name at once: the one that comes second finds the name taken when its
// fetch is done, and says so as it would have before fetching.
TEST_F(PluginInterrupts, TheLaterOfTwoInstallsOfOneNameIsToldItExists) {
    const fs::path go = home.root() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    BackgroundPlr slow(home, {"plugin", "install", "--yes", "file:///server/plug.git"},
                       fakeGit("read line < '" + go.string() + "'\nkill $!\nmkdir -p \"$last\" && echo slow > \"$last/index.js\"\n"));
    ASSERT_TRUE(gitStarted()) << slow.finish().err;
    writeFile(home.root() / "plug" / "index.js", "first");
    const RunResult first = runPlr(home, {"plugin", "install", "--yes", "plug"});
    ASSERT_EQ(first.status, 0) << first.err;

    std::ofstream(go) << "go\n";
    const RunResult second = slow.finish();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "{\n  \"error\" : \"plugin_exists\",\n  \"message\" : \"plug is already installed. Use --force "
                          "to replace it.\"\n}\n");
    EXPECT_EQ(readFile(plugins / "plug" / "index.js"), "first");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "plug"});
}

// Waits for one event of `mask` on `name` in the folder that `watch` watches.
bool waitForEvent(int watch, const std::string& name, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    alignas(inotify_event) char buffer[8192];
    while (Clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// An uninstall interrupted while it takes the plugin apart finishes first, then ends by the
// signal; one killed meanwhile leaves the rest in a staging folder, which the next command that
// changes the plugin directory takes apart.
TEST_F(PluginInterrupts, AnInterruptedUninstallLeavesNothing) {
    const auto bigPlugin = [&] {
        writeFile(plugins / "big" / "index.js", "big");
        for (int folder = 0; folder < 40; ++folder)
            for (int file = 0; file < 100; ++file)
                writeFile(plugins / "big" / std::to_string(folder) / std::to_string(file), "x");
    };
    writeFile(plugins / "other" / "index.js", "other");
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            bigPlugin();
            const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, plugins.c_str(), IN_MOVED_FROM), 0);
            BackgroundPlr plr(home, {"plugin", "uninstall", "big"});
            const bool moved = waitForEvent(watch, "big", std::chrono::seconds(30));
            ::close(watch);
            ASSERT_TRUE(moved) << "the plugin was never moved aside: " << plr.finish().err;
            plr.sendSignal(signal);
            const RunResult stopped = plr.finish();
            if (stopped.status == 0) continue;  // done before the signal came
            caught = true;
            EXPECT_EQ(stopped.status, 128 + signal) << stopped.err;
            if (signal == SIGKILL) {
                const RunResult next = runPlr(home, {"plugin", "uninstall", "missing"});
                EXPECT_EQ(next.status, 1) << next.err;
            }
            EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "other"}) << "signal " << signal;
        }
        EXPECT_TRUE(caught) << "signal " << signal << " never came while the plugin was taken apart";
    }
}

const std::string askingSource = "https://example.invalid/owner/fresh.git";
const std::string askingInstall = "plr plugin install " + askingSource + " --yes";

// At an interactive shell on a terminal: git asks there and reads the answer.
TEST_F(PluginInterrupts, GitAsksOnTheTerminalAndReadsTheAnswer) {
    TerminalPlr shell(home, Leader::shell, {}, askingGit());
    ASSERT_TRUE(shell.typeAtPrompt(askingInstall, 0)) << shell.screen();
    ASSERT_TRUE(gitStarted()) << shell.screen();
    ASSERT_TRUE(shell.waitForScreen("Username for 'https://example.invalid': ")) << shell.screen();
    shell.type("alice\n");
    std::size_t mark = shell.screen().size();
    ASSERT_TRUE(shell.typeAtPrompt("echo STATUS=$?", mark)) << shell.screen();
    EXPECT_TRUE(shell.waitForScreen("STATUS=0", mark)) << shell.screen();
    EXPECT_NE(shell.screen().find("\"name\" : \"fresh\""), std::string::npos) << shell.screen();
    EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "alice\n");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "fresh"});
    expectGitEnded("after the answer");
}

// Started in the background, the job stops when git asks on the terminal, and fg brings the
// question to the user.
TEST_F(PluginInterrupts, ABackgroundInstallStopsAtGitsQuestionUntilFg) {
    TerminalPlr shell(home, Leader::shell, {}, askingGit());
    if (shell.wrapped())
        GTEST_SKIP() << "valgrind ignores SIGTTIN for the program it runs: plr does not stop with git, so the "
                        "shell takes the job for running and fg does not continue it";
    ASSERT_TRUE(shell.typeAtPrompt("set -b", 0));
    ASSERT_TRUE(shell.typeAtPrompt(askingInstall + " &", shell.screen().size()));
    ASSERT_TRUE(gitStarted()) << shell.screen();
    // Read from the background, the terminal stops the whole job (git and plr).
    ASSERT_TRUE(shell.waitForScreen("Stopped")) << shell.screen();
    ASSERT_TRUE(waitUntil([&] { return stateOf(gitProcesses.front()) == 'T' && stateOf(gitsParent) == 'T'; },
                          std::chrono::seconds(30)))
        << "git " << stateOf(gitProcesses.front()) << ", plr " << stateOf(gitsParent);
    answerAfterFg(shell);
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "fresh"});
}

// Ctrl+Z at git's question stops the job and gives the shell its terminal; bg lets it run on
// until git asks again (it stops for the terminal then), and fg brings the question back.
TEST_F(PluginInterrupts, CtrlZAtGitsQuestionThenBgAndFg) {
    TerminalPlr shell(home, Leader::shell, {}, askingGit());
    if (shell.wrapped()) GTEST_SKIP() << "valgrind ignores SIGTSTP for the program it runs: plr cannot stop by Ctrl+Z";
    ASSERT_TRUE(shell.typeAtPrompt("set -b", 0));
    ASSERT_TRUE(shell.typeAtPrompt(askingInstall, shell.screen().size()));
    ASSERT_TRUE(gitStarted()) << shell.screen();
    ASSERT_TRUE(shell.waitForScreen("Username for")) << shell.screen();
    const std::size_t beforeStop = shell.screen().size();
    shell.type("\x1a");
    ASSERT_TRUE(shell.waitForScreen("Stopped", beforeStop)) << shell.screen();
    EXPECT_TRUE(waitUntil([&] { return stateOf(gitProcesses.front()) == 'T' && stateOf(gitsParent) == 'T'; },
                          std::chrono::seconds(10)))
        << "git " << stateOf(gitProcesses.front()) << ", plr " << stateOf(gitsParent);
    const std::size_t beforeBg = shell.screen().size();
    ASSERT_TRUE(shell.typeAtPrompt("bg", beforeStop)) << shell.screen();
    ASSERT_TRUE(shell.waitForScreen("Stopped", beforeBg)) << "the job did not stop for the terminal: " << shell.screen();
    answerAfterFg(shell);
}

// The shells at hand that run a script: bash, and dash where it is installed.
std::vector<std::string> scriptShells() {
    std::vector<std::string> shells = {"bash"};
    if (fs::exists("/bin/dash") || fs::exists("/usr/bin/dash")) shells.push_back("dash");
    return shells;
}

// Ctrl+C at git's question reaches every process of the job: a script that runs plr ends with
// it, and so does every command of a pipeline.
TEST_F(PluginInterrupts, CtrlCAtGitsQuestionEndsTheWholeJob) {
    std::vector<std::pair<std::string, std::string>> cases;  // command line, what shows after it
    for (const auto& shell : scriptShells())
        cases.push_back({shell + " -c '" + askingInstall + "; echo AFTER=$?'", "STATUS=130"});
    cases.push_back({askingInstall + " | cat", "PIPE=130 130"});
    for (const auto& [line, expected] : cases) {
        TerminalPlr shell(home, Leader::shell, {}, askingGit());
        ASSERT_TRUE(shell.typeAtPrompt(line, 0));
        ASSERT_TRUE(gitStarted()) << shell.screen();
        ASSERT_TRUE(shell.waitForScreen("Username for")) << shell.screen();
        const std::size_t mark = shell.screen().size();
        shell.type("\x03");
        ASSERT_TRUE(shell.typeAtPrompt("echo STATUS=$? PIPE=${PIPESTATUS[*]}", mark)) << shell.screen();
        EXPECT_TRUE(shell.waitForScreen(expected, mark)) << line << ":\n" << shell.screen();
        EXPECT_EQ(shell.screen().find("AFTER=1", mark), std::string::npos) << line << ": the script went on";
        expectGitEnded(line);
        EXPECT_TRUE(waitUntil([&] { return !running(gitsParent); }, std::chrono::seconds(30))) << line;
        EXPECT_EQ(pluginEntries(), std::vector<fs::path>{}) << line;
        endGit();
    }
}

// Ctrl+Z at git's question stops a script that runs plr, plr and git with it, at once: the shell
// gets its terminal back, and fg goes on where it stopped.
TEST_F(PluginInterrupts, CtrlZAtGitsQuestionStopsTheWholeScript) {
    for (const auto& scriptShell : scriptShells()) {
        TerminalPlr shell(home, Leader::shell, {}, askingGit());
        const std::string line = scriptShell + " -c '" + askingInstall + "; echo AFTER=$?'";
        ASSERT_TRUE(shell.typeAtPrompt(line, 0));
        ASSERT_TRUE(gitStarted()) << shell.screen();
        ASSERT_TRUE(shell.waitForScreen("Username for")) << shell.screen();
        const std::size_t beforeStop = shell.screen().size();
        shell.type("\x1a");
        ASSERT_TRUE(shell.waitForScreen("Stopped", beforeStop)) << line << ":\n" << shell.screen();
        // Under valgrind, which ignores SIGTSTP for the program it runs, plr runs on.
        EXPECT_TRUE(waitUntil([&] { return stateOf(gitProcesses.front()) == 'T' && (shell.wrapped() || stateOf(gitsParent) == 'T'); },
                              std::chrono::seconds(10)))
            << line << ": git " << stateOf(gitProcesses.front()) << ", plr " << stateOf(gitsParent);
        const std::size_t beforeFg = shell.screen().size();
        ASSERT_TRUE(shell.typeAtPrompt("fg", beforeStop)) << shell.screen();
        ASSERT_TRUE(shell.waitForScreen(" -c ", beforeFg)) << shell.screen();
        shell.type("alice\n");
        EXPECT_TRUE(shell.waitForScreen("AFTER=0", beforeFg)) << line << ":\n" << shell.screen();
        EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "alice\n") << line;
        endGit();
        fs::remove_all(plugins / "fresh");
    }
}

// plr leading the terminal's session itself, with no shell doing job control: its process group
// is orphaned, so Ctrl+Z does nothing and the install goes on; Ctrl+C and Ctrl+\ end it.
TEST_F(PluginInterrupts, WithoutJobControlCtrlZDoesNothing) {
    TerminalPlr plr(home, Leader::plr, {"plugin", "install", askingSource, "--yes"}, askingGit());
    ASSERT_TRUE(gitStarted()) << plr.screen();
    ASSERT_TRUE(plr.waitForScreen("Username for")) << plr.screen();
    plr.type("\x1a");
    plr.type("alice\n");
    EXPECT_EQ(plr.finish(), 0) << plr.screen();
    EXPECT_EQ(readFile(plugins / "fresh" / "index.js"), "alice\n");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "fresh"});
}

TEST_F(PluginInterrupts, KeysThatInterruptGitAtItsQuestionEndPlr) {
    const struct {
        const char* key;
        int signal;
    } cases[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}};
    for (const auto& c : cases) {
        TerminalPlr plr(home, Leader::plr, {"plugin", "install", askingSource, "--yes"}, askingGit());
        ASSERT_TRUE(gitStarted()) << plr.screen();
        ASSERT_TRUE(plr.waitForScreen("Username for")) << plr.screen();
        plr.type(c.key);
        EXPECT_EQ(plr.finish(), 128 + c.signal) << plr.screen();
        expectGitEnded("signal " + std::to_string(c.signal));
        EXPECT_EQ(pluginEntries(), std::vector<fs::path>{}) << "signal " << c.signal;
        endGit();
    }
}

// A process that plr had before git started, as a launcher leaves one that it started before it
// ran `exec plr` (a gateway, say), is not git's: an interrupt from the terminal or to plr alone
// ends git and what git left behind, never that process.
TEST_F(PluginInterrupts, AHelperStartedBeforeExecPlrOutlivesAnInterrupt) {
    writeFile(plugins / "pulled" / "index.js", "pulled");
    writeFile(plugins / "pulled" / ".git" / "HEAD", "ref: refs/heads/main\n");
    const fs::path helperFile = home.root() / "helper";
    const std::string launch = "sleep 600 > /dev/null 2>&1 & echo $! > '" + helperFile.string() + "'; exec \"$@\"";
    const struct {
        const char* what;
        int signal;
        bool fromTerminal;
    } cases[] = {
        {"Ctrl+C on the terminal", SIGINT, true},
        {"SIGTERM to plr", SIGTERM, false},
        {"SIGINT to plr", SIGINT, false},
    };
    for (const auto& c : cases) {
        fs::remove(helperFile);
        std::optional<TerminalPlr> shell;
        std::optional<BackgroundPlr> plr;
        if (c.fromTerminal) {
            shell.emplace(home, Leader::shell, std::vector<std::string>{}, slowGit());
            ASSERT_TRUE(shell->typeAtPrompt("bash -c " + shellWord(launch) + " launcher plr plugin update pulled", 0))
                << shell->screen();
        } else {
            plr.emplace(home, std::vector<std::string>{"plugin", "update", "pulled"}, slowGit(),
                        std::vector<std::string>{"/bin/bash", "-c", launch, "launcher"});
        }
        ASSERT_TRUE(gitStarted()) << c.what << ": git never started";
        ASSERT_TRUE(waitUntil([&] { return fs::exists(helperFile) && fs::file_size(helperFile) > 0; },
                              std::chrono::seconds(30)));
        const pid_t helper = std::stoi(readFile(helperFile));
        EXPECT_EQ(parentOf(helper), gitsParent) << c.what << ": the helper is plr's child";
        if (shell) {
            const std::size_t mark = shell->screen().size();
            shell->type("\x03");
            ASSERT_TRUE(shell->typeAtPrompt("echo STATUS=$?", mark)) << shell->screen();
            EXPECT_TRUE(shell->waitForScreen("STATUS=130", mark)) << c.what << ":\n" << shell->screen();
        } else {
            plr->sendSignal(c.signal);
            EXPECT_EQ(plr->finish().status, 128 + c.signal) << c.what;
        }
        expectGitEnded(c.what);
        EXPECT_TRUE(running(helper)) << c.what << ": the helper was ended";
        ::kill(helper, SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !running(helper); }, std::chrono::seconds(10))) << c.what;
        endGit();
    }
}

} // namespace
} // namespace plr::test
