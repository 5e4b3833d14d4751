// plr plugin list, install, uninstall and update with real git repositories in a temporary home.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/GatewayProcess.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/TerminalPlr.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

const char* const confirmationRequired =
    "{\n  \"error\" : \"confirmation_required\",\n  \"message\" : \"Plugins run JavaScript inside the local Gateway "
    "process. Re-run with --yes if you trust this source.\",\n  \"userMessage\" : \"plugin は Gateway "
    "プロセス内で JavaScript として実行されます。信頼できる source の場合だけ --yes を付けて再実行してください。\"\n}\n";

const char* const invalidPlugin =
    "{\n  \"error\" : \"invalid_plugin\",\n  \"message\" : \"Installed source does not contain index.js at plugin "
    "root.\"\n}\n";

std::string errorObject(const std::string& code, const std::string& message) {
    return "{\n  \"error\" : \"" + code + "\",\n  \"message\" : \"" + message + "\"\n}\n";
}

// Every path below `root` with the size of each file, leaving out the subtree `excluded`.
std::set<std::string> treeOutside(const fs::path& root, const fs::path& excluded) {
    std::set<std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == excluded) {
            it.disable_recursion_pending();
            continue;
        }
        std::string line = it->path().lexically_relative(root).string();
        if (it->is_regular_file() && !it->is_symlink()) {
            line += ' ';
            line += std::to_string(it->file_size());
        }
        tree.insert(line);
    }
    return tree;
}

// A write lease on a file, held by this thread: whoever opens the file waits (up to the system's
// lease-break time) until the lease is let go, and this thread learns by SIGIO that someone has
// begun to wait.
class HeldLease {
public:
    explicit HeldLease(const fs::path& file) {
        sigemptyset(&leaseBreak_);
        sigaddset(&leaseBreak_, SIGIO);
        ::pthread_sigmask(SIG_BLOCK, &leaseBreak_, &previous_);
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const f_owner_ex owner{F_OWNER_TID, ::gettid()};
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGIO) == 0 && ::fcntl(fd_, F_SETOWN_EX, &owner) == 0 &&
                ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
        if (!held_) failure_ = std::strerror(errno);
    }
    ~HeldLease() {
        if (fd_ >= 0) ::close(fd_);
        const timespec now{};
        while (::sigtimedwait(&leaseBreak_, nullptr, &now) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    HeldLease(const HeldLease&) = delete;
    HeldLease& operator=(const HeldLease&) = delete;

    bool held() const { return held_; }
    const std::string& failure() const { return failure_; }

    // True once another process waits to open the file; false when none has within `bound`.
    bool waitForOpener(std::chrono::seconds bound) const {
        const timespec limit{static_cast<std::time_t>(bound.count()), 0};
        int signal;
        do {
            signal = ::sigtimedwait(&leaseBreak_, nullptr, &limit);
        } while (signal < 0 && errno == EINTR);
        return signal == SIGIO;
    }

private:
    sigset_t leaseBreak_{};
    sigset_t previous_{};
    int fd_ = -1;
    bool held_ = false;
    std::string failure_;
};

RunOptions runOptions(const Env& env, const fs::path& cwd) {
    RunOptions options;
    options.env = env;
    options.cwd = cwd;
    return options;
}

class PluginCommands : public ::testing::Test {
protected:
    TempHome home;
    fs::path plugins = home.home() / ".plr" / "plugins";
    // git's identity and configuration come from here and the temporary home only; only local
    // repositories can be reached.
    Env gitEnv = {
        {"GIT_CONFIG_NOSYSTEM", "1"},          {"GIT_AUTHOR_NAME", "Plugin Test"},
        {"GIT_AUTHOR_EMAIL", "test@plr.invalid"}, {"GIT_COMMITTER_NAME", "Plugin Test"},
        {"GIT_COMMITTER_EMAIL", "test@plr.invalid"}, {"GIT_ALLOW_PROTOCOL", "file"},
        {"GIT_TERMINAL_PROMPT", "0"},
    };

    RunResult plr(const std::vector<std::string>& args, const fs::path& cwd = {}, const Env& extra = {}) {
        Env env = gitEnv;
        for (const auto& [name, value] : extra) env[name] = value;
        return runPlr(home, args, runOptions(env, cwd));
    }

    json plrJSON(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        const RunResult result = plr(args, cwd);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return json::parse(result.out);
    }

    std::string git(const std::vector<std::string>& args, const fs::path& cwd) {
        const RunResult result = runProgram("git", args, home, runOptions(gitEnv, cwd));
        EXPECT_EQ(result.status, 0) << "git " << args.front() << ": " << result.err;
        return result.out;
    }

    void commit(const fs::path& repository, const std::map<std::string, std::string>& files, const std::string& message) {
        for (const auto& [name, content] : files) writeFile(repository / name, content);
        git({"add", "-A"}, repository);
        git({"commit", "-q", "-m", message}, repository);
    }

    // A working repository and a bare copy of it; returns the bare one's file:// URL.
    std::string published(const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path work = home.root() / "upstream" / name;
        fs::create_directories(work);
        git({"init", "-q", "-b", "main"}, work);
        commit(work, files, "first");
        git({"clone", "-q", "--bare", work.string(), bareOf(name).string()}, home.root());
        return "file://" + bareOf(name).string();
    }

    fs::path bareOf(const std::string& name) { return home.root() / "bare" / (name + ".git"); }

    void pushUpstream(const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path work = home.root() / "upstream" / name;
        commit(work, files, "next");
        git({"push", "-q", bareOf(name).string(), "main"}, work);
    }

    fs::path localPlugin(const fs::path& directory, const std::string& index = "module.exports = {};\n") {
        writeFile(directory / "index.js", index);
        return directory;
    }

    std::vector<fs::path> pluginEntries() const {
        std::vector<fs::path> found(fs::directory_iterator(plugins), fs::directory_iterator{});
        std::sort(found.begin(), found.end());
        return found;
    }

    // plr as a user whom permission bits bind: this process's own user, or, under root, a uid of
    // its own that is given the whole temporary home first and a copy of plr that it can reach.
    RunResult plrUnprivileged(const std::vector<std::string>& args) {
        if (::geteuid() != 0) return plr(args);
        const CopyForOtherUsers reachablePlr;
        if (!reachablePlr.unreachable().empty()) {
            ADD_FAILURE() << "plr cannot run as another user here: " << reachablePlr.unreachable();
            return {};
        }
        const uid_t uid = 3100000 + static_cast<uid_t>(::getpid());
        EXPECT_EQ(::lchown(home.root().c_str(), uid, uid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(home.root()))
            EXPECT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        const std::string id = std::to_string(uid);
        std::vector<std::string> command = {"--reuid", id, "--regid", id, "--clear-groups",
                                            reachablePlr.program().string()};
        command.insert(command.end(), args.begin(), args.end());
        return runProgram("setpriv", command, home, runOptions(gitEnv, {}));
    }
};

TEST_F(PluginCommands, InstallAsksForConfirmationBeforeAnythingElse) {
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"plugin", "install", "missing/source"},
             std::vector<std::string>{"plugin", "install", "--force", "--name", "x", "/nonexistent"},
         }) {
        const RunResult result = plr(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, confirmationRequired);
    }
    EXPECT_FALSE(fs::exists(home.home() / ".plr"));
}

TEST_F(PluginCommands, InstallCopiesALocalDirectoryWithEverythingInside) {
    const fs::path source = localPlugin(home.root() / "src" / "my-plugin");
    writeFile(source / "plugin.json", R"({"name":"Mine","version":"1.2","domains":["a.example"],"homepage":"h"})");
    writeFile(source / ".hidden" / "settings", "hidden");
    writeFile(source / ".git" / "HEAD", "ref: refs/heads/main\n");
    writeFile(source / "lib" / "deep" / "util.js", "util");
    writeFile(home.root() / "secret" / "data", "outside the source");
    fs::create_directory_symlink(home.root() / "secret", source / "outside");
    fs::create_symlink("../../secret/data", source / "lib" / "relative");
    fs::create_symlink("index.js", source / "alias.js");

    const fs::path installed = plugins / "my-plugin";
    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "src/my-plugin"}),
              (json{{"name", "Mine"}, {"version", "1.2"}, {"domains", {"a.example"}}, {"source", "user"},
                    {"path", installed.string()}}));
    EXPECT_EQ(readFile(installed / "index.js"), "module.exports = {};\n");
    EXPECT_EQ(readFile(installed / ".hidden" / "settings"), "hidden");
    EXPECT_EQ(readFile(installed / ".git" / "HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(readFile(installed / "lib" / "deep" / "util.js"), "util");
    // Links are copied as links: what they point at is neither copied nor touched.
    ASSERT_TRUE(fs::is_symlink(installed / "outside"));
    EXPECT_EQ(fs::read_symlink(installed / "outside"), home.root() / "secret");
    ASSERT_TRUE(fs::is_symlink(installed / "lib" / "relative"));
    EXPECT_EQ(fs::read_symlink(installed / "lib" / "relative"), "../../secret/data");
    EXPECT_EQ(fs::read_symlink(installed / "alias.js"), "index.js");
    EXPECT_EQ(treeOutside(home.root() / "secret", {}), (std::set<std::string>{"data 18"}));

    const json listed = plrJSON({"plugin", "list"});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("path"), installed.string());

    // A local directory wins even when its name reads like an owner/name shorthand, and "~" is
    // the home: git could reach neither (only file:// is allowed here).
    localPlugin(home.root() / "owner" / "repo");
    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "owner/repo"}).at("path"), (plugins / "repo").string());
    localPlugin(home.home() / "in-home");
    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "~/in-home"}).at("name"), "in-home");
}

TEST_F(PluginCommands, FetchWithoutIndexJsIsRemovedAgain) {
    writeFile(home.root() / "not-a-plugin" / "README", "no entry file");
    const std::string url = published("no-index", {{"lib/index.js", "not at the root"}});
    for (const std::string& source : std::vector<std::string>{std::string("not-a-plugin"), url}) {
        const RunResult result = plr({"plugin", "install", "--yes", source});
        EXPECT_EQ(result.status, 1) << source;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, invalidPlugin);
    }
    EXPECT_TRUE(fs::is_directory(plugins));
    EXPECT_TRUE(fs::is_empty(plugins));
}

TEST_F(PluginCommands, ExistingPluginIsReplacedOnlyWithForce) {
    localPlugin(home.root() / "one", "one");
    localPlugin(home.root() / "two", "two");
    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "--name", "my plugin", "one"}).at("name"), "my-plugin");

    const RunResult again = plr({"plugin", "install", "--yes", "--name", "my plugin", "two"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, errorObject("plugin_exists", "my-plugin is already installed. Use --force to replace it."));
    EXPECT_EQ(readFile(plugins / "my-plugin" / "index.js"), "one");

    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "--force", "--name", "my plugin", "two"}).at("path"),
              (plugins / "my-plugin").string());
    EXPECT_EQ(readFile(plugins / "my-plugin" / "index.js"), "two");

    // Whatever is in the way counts, a plain file too.
    writeFile(plugins / "two", "stray file");
    EXPECT_EQ(plr({"plugin", "install", "--yes", "two"}).err,
              errorObject("plugin_exists", "two is already installed. Use --force to replace it."));

    // The old plugin goes before the fetch, so a failing fetch leaves nothing of that name.
    const RunResult failed = plr({"plugin", "install", "--yes", "--force", "--name", "my plugin",
                                  "file://" + (home.root() / "missing.git").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("Error: I/O error: ", 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find("missing.git"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(plugins / "my-plugin"));
}

TEST_F(PluginCommands, ForcedReinstallFromThePluginsOwnFolderKeepsIt) {
    localPlugin(home.root() / "one", "one");
    plrJSON({"plugin", "install", "--yes", "one"});
    writeFile(plugins / "one" / "lib" / "extra.js", "extra");

    for (const fs::path& source : {plugins / "one", plugins / ".." / "plugins" / "one"}) {
        const RunResult again = plr({"plugin", "install", "--yes", "--force", source.string()});
        EXPECT_EQ(again.status, 0) << source << "\n" << again.err;
        EXPECT_EQ(readFile(plugins / "one" / "index.js"), "one") << source;
        EXPECT_EQ(readFile(plugins / "one" / "lib" / "extra.js"), "extra") << source;
    }
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(plugins), fs::directory_iterator()),
              std::vector<fs::path>{plugins / "one"})
        << "no staging folder is left behind";
}

// The staging place of such a reinstall is never a plugin's name, and never stays behind.
TEST_F(PluginCommands, ReinstallFromTheOwnFolderLeavesEveryOtherPluginAndNoStaging) {
    localPlugin(home.root() / "one", "one");
    plrJSON({"plugin", "install", "--yes", "one"});
    // A hidden plugin with the name an earlier staging folder had.
    localPlugin(home.root() / "hidden", "hidden");
    plrJSON({"plugin", "install", "--yes", "--name", ".one.installing", "hidden"});
    const auto entries = [&] {
        std::vector<fs::path> found(fs::directory_iterator(plugins), fs::directory_iterator{});
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<fs::path> installed = {plugins / ".one.installing", plugins / "one"};

    EXPECT_EQ(plr({"plugin", "install", "--yes", "--force", (plugins / "one").string()}).status, 0);
    EXPECT_EQ(readFile(plugins / ".one.installing" / "index.js"), "hidden");
    EXPECT_EQ(entries(), installed);

    // A copy that fails (a FIFO cannot be copied) takes its staging folder with it.
    ASSERT_EQ(::mkfifo((plugins / "one" / "pipe").c_str(), 0600), 0);
    const RunResult failed = plr({"plugin", "install", "--yes", "--force", (plugins / "one").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
    EXPECT_EQ(entries(), installed);
    EXPECT_EQ(readFile(plugins / "one" / "index.js"), "one");
    EXPECT_EQ(plrJSON({"plugin", "list"}).size(), 2u);
}

// The old plugin is moved aside whole and removed only once the new copy is in its place: a
// folder that its owner made read-only costs the plugin none of its entries.
TEST_F(PluginCommands, ReinstallFromTheOwnFolderSwapsTheNewCopyIn) {
    const fs::path plug = localPlugin(plugins / "plug", "plug");
    writeFile(plug / ".git" / "HEAD", "ref: refs/heads/main\n");
    writeFile(plug / "lib" / "a.js", "a");
    writeFile(plug / "read-only" / "kept.js", "kept");
    fs::permissions(plug / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    const std::set<std::string> before = treeOutside(plug, {});

    const RunResult result = plrUnprivileged({"plugin", "install", "--yes", "--force", plug.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(json::parse(result.out, nullptr, false),
              (json{{"name", "plug"}, {"source", "user"}, {"path", plug.string()}}));
    EXPECT_EQ(treeOutside(plug, {}), before);
    EXPECT_EQ(readFile(plug / "read-only" / "kept.js"), "kept");
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plug}) << "the old copy and the staging folder are gone";
}

// A plugin linked into the user plugin directory and reinstalled from its own path: the link's
// target is copied in under the link's name, and the target is left alone.
TEST_F(PluginCommands, ALinkedPluginReinstalledFromItsPathBecomesACopyOfItsTarget) {
    const fs::path dev = localPlugin(home.home() / "dev-plug", "dev");
    writeFile(dev / "lib" / "x.js", "x");
    const std::set<std::string> devTree = treeOutside(dev, {});
    const fs::path link = plugins / "devp";
    const struct {
        fs::path target;
        std::string source;
    } cases[] = {
        {dev, link.string()},
        {dev, link.string() + "/"},
        {"../../dev-plug", "~/.plr/plugins/devp"},
    };
    for (const auto& c : cases) {
        fs::remove_all(link);
        fs::create_directories(plugins);
        fs::create_directory_symlink(c.target, link);
        const RunResult result = plr({"plugin", "install", "--yes", "--force", c.source});
        EXPECT_EQ(result.status, 0) << c.source << ": " << result.err;
        EXPECT_EQ(result.err, "") << c.source;
        EXPECT_FALSE(fs::is_symlink(link)) << c.source;
        EXPECT_EQ(treeOutside(link, {}), devTree) << c.source;
        EXPECT_EQ(treeOutside(dev, {}), devTree) << c.source;
        EXPECT_EQ(plrJSON({"plugin", "list"}),
                  json::array({{{"name", "devp"}, {"source", "user"}, {"path", link.string()}}}))
            << c.source;
    }
}

// An interrupt while an install copies takes the staging folder with it: a fresh install leaves
// nothing, a reinstall the plugin as it was. The copy is held at one file by a lease, so the
// signal always comes mid-copy.
TEST_F(PluginCommands, InterruptedCopyLeavesNothingBehind) {
    const fs::path plug = localPlugin(plugins / "plug", "plug");
    writeFile(plug / "lib" / "a.js", "a");
    writeFile(plug / "held.js", "held");
    const std::set<std::string> before = treeOutside(plug, {});
    const json listed = json::array({{{"name", "plug"}, {"source", "user"}, {"path", plug.string()}}});
    const json updated = json::array({{{"name", "plug"}, {"status", "skipped"}, {"reason", "not a git checkout"}}});
    const struct {
        const char* what;
        std::vector<std::string> installWords;
    } cases[] = {
        {"reinstall from the plugin's own folder", {"--force", plug.string()}},
        {"fresh install from another folder", {"--name", "fresh", plug.string()}},
    };

    for (const auto& c : cases) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const HeldLease lease(plug / "held.js");
            if (!lease.held()) GTEST_SKIP() << "no file lease can be taken here: " << lease.failure();
            std::vector<std::string> args = {"plugin", "install", "--yes"};
            args.insert(args.end(), c.installWords.begin(), c.installWords.end());
            BackgroundPlr install(home, args);
            ASSERT_TRUE(lease.waitForOpener(std::chrono::seconds(30))) << c.what << ": the copy never reached held.js";
            std::vector<fs::path> staging;
            for (const auto& entry : pluginEntries())
                if (entry.filename().string().starts_with(".plr-install-")) staging.push_back(entry);
            EXPECT_EQ(staging.size(), 1u) << c.what << ": the copy is staged";
            EXPECT_FALSE(fs::exists(plugins / "fresh")) << c.what;

            install.sendSignal(signal);
            const RunResult stopped = install.finish();
            EXPECT_EQ(stopped.status, 128 + signal) << c.what << ": " << stopped.err;
            EXPECT_EQ(stopped.out, "");
            EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plug}) << c.what << ", signal " << signal;
            EXPECT_EQ(treeOutside(plug, {}), before) << c.what << ", signal " << signal;
            EXPECT_EQ(plrJSON({"plugin", "list"}), listed) << c.what << ", signal " << signal;
            EXPECT_EQ(plrJSON({"plugin", "update"}), updated) << c.what << ", signal " << signal;
        }
    }
}

// A fetch that fails part way leaves nothing under the plugin's name, not even what it had
// written: the copy and the clone are staged and take the name only when complete.
TEST_F(PluginCommands, AFailedFreshFetchLeavesNothingUnderTheName) {
    const fs::path withFifo = localPlugin(home.root() / "with-fifo");
    writeFile(withFifo / "plugin.json", R"({"version":"1"})");
    ASSERT_EQ(::mkfifo((withFifo / "pipe").c_str(), 0600), 0);
    // A git that dies after checking out index.js, as one killed mid-checkout would.
    const fs::path fakeBin = home.root() / "fake-bin";
    writeFile(fakeBin / "git", "#!/bin/sh\nfor last; do :; done\nmkdir -p \"$last\" && echo '{}' > \"$last/index.js\"\n"
                               "echo 'fatal: checkout died' >&2\nexit 128\n");
    fs::permissions(fakeBin / "git", fs::perms::owner_all);
    const Env fakeGit = {{"PATH", fakeBin.string() + ":" + home.environment().at("PATH")}};
    const struct {
        const char* what;
        std::string source;
        Env env;
        const char* errorText;
    } cases[] = {
        {"a FIFO in a local source", withFifo.string(), {}, "Operation not supported"},
        {"the FIFO named", withFifo.string(), {}, "/with-fifo/pipe"},
        {"a clone that fails after writing", "file:///nowhere/plug.git", fakeGit, "fatal: checkout died"},
    };
    for (const auto& c : cases) {
        const RunResult result = plr({"plugin", "install", "--yes", "--name", "plug", c.source}, {}, c.env);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.errorText), std::string::npos) << c.what << ": " << result.err;
        // Not the staging folder, which is gone by the time the message is read.
        EXPECT_EQ(result.err.find(".plr-install-"), std::string::npos) << c.what << ": " << result.err;
        EXPECT_EQ(pluginEntries(), std::vector<fs::path>{}) << c.what;
        EXPECT_EQ(plrJSON({"plugin", "list"}), json::array()) << c.what;
    }
}

// A reinstall from the plugin's own folder exchanges the new copy with the old one, so a reader
// finds index.js at every moment. Where the file system cannot exchange two names, the plugin
// is swapped by two renames and the name stands empty for a moment: nothing to test there.
TEST_F(PluginCommands, AReinstallNeverLeavesTheNameEmpty) {
    const fs::path plug = localPlugin(plugins / "plug", "plug");
    fs::create_directories(plugins / "probe-a");
    fs::create_directories(plugins / "probe-b");
    if (::renameat2(AT_FDCWD, (plugins / "probe-a").c_str(), AT_FDCWD, (plugins / "probe-b").c_str(),
                    RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "this file system exchanges no names: " << std::strerror(errno);
    fs::remove(plugins / "probe-a");
    fs::remove(plugins / "probe-b");

    std::atomic<bool> done = false;
    std::atomic<long> probes = 0;
    std::atomic<long> misses = 0;
    std::thread prober([&] {
        const std::string index = (plug / "index.js").string();
        while (!done) {
            ++probes;
            if (::access(index.c_str(), F_OK) != 0) ++misses;
        }
    });
    for (int round = 0; round < 20 && misses == 0; ++round) {
        const RunResult result = plr({"plugin", "install", "--yes", "--force", plug.string()});
        EXPECT_EQ(result.status, 0) << result.err;
    }
    done = true;
    prober.join();
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(misses.load(), 0) << "of " << probes.load() << " probes";
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plug});
}

// Uninstall and a forced install from another source move the old plugin aside whole before they
// take it apart: a folder that its owner made read-only neither stops them nor leaves half a
// plugin listed.
TEST_F(PluginCommands, ARemovedPluginGoesWholeDespiteReadOnlyFolders) {
    const fs::path replacement = localPlugin(home.root() / "other", "other");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<fs::path> entriesAfter;
    } cases[] = {
        {"uninstall", {"plugin", "uninstall", "plug"}, {}},
        {"install --force from another source",
         {"plugin", "install", "--yes", "--force", "--name", "plug", replacement.string()},
         {plugins / "plug"}},
    };
    for (const auto& c : cases) {
        const fs::path plug = localPlugin(plugins / "plug", "plug");
        writeFile(plug / "plugin.json", R"({"version":"1"})");
        writeFile(plug / "a-read-only" / "kept.js", "kept");
        writeFile(plug / "z-read-only" / "deep" / "kept.js", "kept");
        for (const char* folder : {"a-read-only", "z-read-only", "z-read-only/deep"})
            fs::permissions(plug / folder, fs::perms::owner_read | fs::perms::owner_exec);

        const RunResult result = plrUnprivileged(c.args);
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(pluginEntries(), c.entriesAfter) << c.what;
        if (!c.entriesAfter.empty()) {
            EXPECT_EQ(readFile(plug / "index.js"), "other") << c.what;
            EXPECT_FALSE(fs::exists(plug / "plugin.json")) << c.what;
            fs::remove_all(plug);
        }
    }
}

// What an install left behind while it worked is no plugin and no entry for update; a plugin
// that its user named like it still is one.
TEST_F(PluginCommands, AStagingFolderIsNeverAPlugin) {
    localPlugin(plugins / ".plr-install-Ab12Cd" / "plugin");
    localPlugin(plugins / ".plr-install-Ef34Gh" / "old");
    writeFile(plugins / ".plr-install-Ef34Gh" / "old" / ".git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(plugins / ".plr-install-Ij56Kl");
    localPlugin(home.root() / "mine");
    plrJSON({"plugin", "install", "--yes", "--name", ".plr-install-mine", "mine"});
    localPlugin(plugins / "plug");

    std::vector<std::string> listed;
    for (const auto& info : plrJSON({"plugin", "list"})) listed.push_back(info.at("name"));
    EXPECT_EQ(listed, (std::vector<std::string>{".plr-install-mine", "plug"}));
    std::vector<std::string> updated;
    for (const auto& result : plrJSON({"plugin", "update"})) updated.push_back(result.at("name"));
    EXPECT_EQ(updated, (std::vector<std::string>{".plr-install-mine", "plug"}));
}

// A full disk during a copy is reported by its own cause, once, and leaves the plugin directory
// as it was: no part of a fresh install, and the old plugin of a reinstall. plr runs in a mount namespace of its own, with a small file system
// at the user plugin directory.
TEST_F(PluginCommands, AFullDiskDuringACopyIsReportedAsSuch) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path source = localPlugin(home.root() / "src", "src");
    writeFile(source / "large.js", std::string(160 * 1024, 'x'));
    fs::create_directories(plugins);
    // $1 the plugin directory, $2 a plugin copied there first, then plr and its arguments;
    // afterwards the plugin directory's tree, files with their sizes.
    const std::string script = R"(mount -t tmpfs -o size=256k plr-full "$1" || exit 77
plugins=$1 seed=$2
shift 2
cp -R "$seed" "$plugins/" || exit 78
"$@"
status=$?
cd "$plugins" && find . \( -type f -printf '%p %s\n' \) -o -printf '%p\n' | LC_ALL=C sort
exit $status)";
    const std::string treeBefore = ".\n./src\n./src/index.js 3\n./src/large.js 163840\n";
    const struct {
        const char* what;
        std::vector<std::string> installWords;
    } cases[] = {
        {"install from another folder", {"--name", "other", source.string()}},
        {"reinstall from the plugin's own folder", {(plugins / "src").string()}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = {"-m", "sh", "-c", script, "sh", plugins.string(), source.string(),
                                            PLR_BINARY, "plugin", "install", "--yes", "--force"};
        command.insert(command.end(), c.installWords.begin(), c.installWords.end());
        const RunResult result = runProgram("unshare", command, home, runOptions(gitEnv, {}));
        if (result.status == 77) GTEST_SKIP() << "no file system can be mounted here: " << result.err;
        EXPECT_EQ(result.status, 1) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << c.what << ": " << result.err;
        const auto count = [&](const std::string& text) {
            std::size_t found = 0;
            for (auto at = result.err.find(text); at != std::string::npos; at = result.err.find(text, at + 1)) ++found;
            return found;
        };
        EXPECT_EQ(count("No space left on device"), 1u) << c.what << ": " << result.err;
        EXPECT_EQ(count("Input/output error"), 0u) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, treeBefore) << c.what;
    }
}

// A huge plugin.json is refused by its size, unread: under a memory limit every plugin is still
// listed, the one with that manifest without its keys.
TEST_F(PluginCommands, AHugeManifestIsUnusableNotFatal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitized plr reserves more address space than the limit allows";
#endif
    const fs::path big = localPlugin(plugins / "big");
    writeFile(big / "plugin.json", R"({"version":"1"})");
    fs::resize_file(big / "plugin.json", std::uintmax_t{1} << 30);  // sparse: no disk
    localPlugin(plugins / "small");
    writeFile(plugins / "small" / "plugin.json", R"({"version":"2"})");

    const RunResult result =
        runProgram("prlimit", {"--as=268435456", PLR_BINARY, "plugin", "list"}, home, runOptions(gitEnv, {}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(json::parse(result.out, nullptr, false),
              json::array({{{"name", "big"}, {"source", "user"}, {"path", big.string()}},
                           {{"name", "small"}, {"version", "2"}, {"source", "user"}, {"path", (plugins / "small").string()}}}));
}

// Anything at the destination is "an item", a symbolic link that loops as well.
TEST_F(PluginCommands, ALoopingLinkAtTheDestinationIsAnItemLikeAnyOther) {
    const fs::path source = localPlugin(home.root() / "src", "src");
    fs::create_directories(plugins);
    fs::create_symlink("loop", plugins / "loop");
    const RunResult refused = plr({"plugin", "install", "--yes", "--name", "loop", source.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, errorObject("plugin_exists", "loop is already installed. Use --force to replace it."));
    EXPECT_TRUE(fs::is_symlink(plugins / "loop"));

    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", "--force", "--name", "loop", source.string()}).at("path"),
              (plugins / "loop").string());
    EXPECT_FALSE(fs::is_symlink(plugins / "loop"));
    EXPECT_EQ(readFile(plugins / "loop" / "index.js"), "src");
}

TEST_F(PluginCommands, CloneFromAFileURLThenUpdateFromUpstream) {
    const std::string alpha = published("alpha", {{"index.js", "v1"}, {"plugin.json", R"({"version":"1"})"}});
    const std::string beta = published("beta", {{"index.js", "b1"}});
    EXPECT_EQ(plrJSON({"plugin", "install", "--yes", alpha}),
              (json{{"name", "alpha"}, {"version", "1"}, {"source", "user"}, {"path", (plugins / "alpha").string()}}));
    plrJSON({"plugin", "install", "--yes", beta});
    EXPECT_EQ(git({"rev-parse", "--is-shallow-repository"}, plugins / "alpha"), "true\n");
    localPlugin(home.root() / "gamma");
    plrJSON({"plugin", "install", "--yes", "gamma"});
    writeFile(plugins / "zz-stray", "");

    pushUpstream("alpha", {{"index.js", "v2"}, {"added.js", "new file"}});
    // beta's checkout has a commit of its own, so it cannot fast-forward to upstream.
    pushUpstream("beta", {{"index.js", "b2"}});
    commit(plugins / "beta", {{"local.js", "local change"}}, "local");

    const RunResult result = plr({"plugin", "update"});
    ASSERT_EQ(result.status, 0) << result.err;
    const json updates = json::parse(result.out);
    ASSERT_EQ(updates.size(), 4u) << result.out;
    EXPECT_EQ(updates[0].at("name"), "alpha");
    EXPECT_EQ(updates[0].at("status"), "updated");
    EXPECT_NE(updates[0].at("output").get<std::string>().find("Fast-forward"), std::string::npos) << updates[0];
    EXPECT_EQ(updates[1].at("name"), "beta");
    EXPECT_EQ(updates[1].at("status"), "failed");
    EXPECT_EQ(updates[1].size(), 3u);
    const std::string error = updates[1].at("error");
    EXPECT_EQ(error.rfind("ioError(\"", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with("\")")) << error;
    EXPECT_NE(error.find("fast-forward"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(updates[2], (json{{"name", "gamma"}, {"status", "skipped"}, {"reason", "not a git checkout"}}));
    EXPECT_EQ(updates[3], (json{{"name", "zz-stray"}, {"status", "skipped"}, {"reason", "not a git checkout"}}));

    EXPECT_EQ(readFile(plugins / "alpha" / "index.js"), "v2");
    EXPECT_EQ(readFile(plugins / "alpha" / "added.js"), "new file");
    EXPECT_EQ(readFile(plugins / "beta" / "index.js"), "b1");

    EXPECT_EQ(plrJSON({"plugin", "update", "alpha"}),
              (json::array({{{"name", "alpha"}, {"status", "updated"}, {"output", "Already up to date."}}})));
}

TEST_F(PluginCommands, UpdateWithNothingToDo) {
    EXPECT_EQ(plrJSON({"plugin", "update"}), json::array());
    EXPECT_TRUE(fs::is_directory(plugins));
    EXPECT_EQ(plrJSON({"plugin", "update", "not here"}),
              (json::array({{{"name", "not-here"}, {"status", "skipped"}, {"reason", "not a git checkout"}}})));
}

TEST_F(PluginCommands, ShorthandIsClonedFromTheHostingService) {
    const std::string base = PLR_GIT_HOSTING_BASE_URL;
    const fs::path hosting = home.root() / "hosting";
    published("tool", {{"index.js", "tool"}});
    fs::create_directories(hosting / "owner");
    fs::rename(bareOf("tool"), hosting / "owner" / "tool.git");
    const Env rewrite = {{"GIT_CONFIG_COUNT", "1"},
                         {"GIT_CONFIG_KEY_0", "url.file://" + hosting.string() + "/.insteadOf"},
                         {"GIT_CONFIG_VALUE_0", base}};
    const RunResult result = plr({"plugin", "install", "--yes", "owner/tool"}, {}, rewrite);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out).at("path"), (plugins / "tool").string());
    EXPECT_EQ(readFile(plugins / "tool" / "index.js"), "tool");
}

TEST_F(PluginCommands, UninstallAddressesTheDirectoryName) {
    localPlugin(plugins / "alpha");
    writeFile(plugins / "alpha" / "plugin.json", R"({"name":"beta"})");
    EXPECT_EQ(plrJSON({"plugin", "list"})[0].at("name"), "beta");

    const RunResult miss = plr({"plugin", "uninstall", "beta"});
    EXPECT_EQ(miss.status, 1);
    EXPECT_EQ(miss.out, "");
    EXPECT_EQ(miss.err, errorObject("plugin_not_found", "beta is not installed in ~\\/.plr\\/plugins"));

    EXPECT_EQ(plrJSON({"plugin", "uninstall", "alpha"}), (json{{"ok", true}, {"removed", (plugins / "alpha").string()}}));
    EXPECT_FALSE(fs::exists(plugins / "alpha"));

    localPlugin(plugins / "my-plugin");
    EXPECT_EQ(plr({"plugin", "uninstall", "my plugin!"}).err,
              errorObject("plugin_not_found", "my plugin! is not installed in ~\\/.plr\\/plugins"));
    EXPECT_EQ(plrJSON({"plugin", "uninstall", "my plugin"}).at("removed"), (plugins / "my-plugin").string());
    // A word that names another subcommand is still a plugin name here.
    EXPECT_EQ(plr({"plugin", "uninstall", "list"}).err,
              errorObject("plugin_not_found", "list is not installed in ~\\/.plr\\/plugins"));
}

TEST_F(PluginCommands, UninstallNeverLeavesThePluginDirectory) {
    localPlugin(plugins / "other");
    writeFile(home.home() / ".plr" / "keep", "state");
    writeFile(home.root() / "outside" / "keep", "outside");
    fs::create_directory_symlink(home.root() / "outside", plugins / "link");

    const std::set<std::string> before = treeOutside(home.root(), plugins);
    for (const std::string& name : std::vector<std::string>{"..", ".", "../..", "/", "~", "*", "-rf", home.root().string(), "other/..",
                                    "$(rm -rf ~)", "..\\.."}) {
        fs::create_directories(plugins / "plugin");
        const RunResult result = plr({"plugin", "uninstall", "--", name});
        const std::string expectedName = name == ".." || name == "." ? "plugin" : "";
        if (!expectedName.empty()) {
            EXPECT_EQ(result.status, 0) << name << ": " << result.err;
            EXPECT_FALSE(fs::exists(plugins / "plugin")) << name;
        } else {
            EXPECT_EQ(result.status, 1) << name;
            EXPECT_EQ(json::parse(result.err).at("error"), "plugin_not_found") << name;
        }
        EXPECT_TRUE(fs::exists(plugins / "other" / "index.js")) << name;
        EXPECT_EQ(treeOutside(home.root(), plugins), before) << name;
    }

    // A symbolic link in the plugin directory is removed itself, never what it points at.
    EXPECT_EQ(plrJSON({"plugin", "uninstall", "link"}).at("removed"), (plugins / "link").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugins / "link")));
    EXPECT_EQ(readFile(home.root() / "outside" / "keep"), "outside");
}

TEST_F(PluginCommands, BadSourcesNeverReachAShellOrAGitOption) {
    const fs::path cwd = home.root() / "work" / "deep";
    fs::create_directories(cwd);
    fs::create_directories(plugins);
    const std::set<std::string> before = treeOutside(home.root(), plugins);
    for (const std::string& source : std::vector<std::string>{
             "a b",
             "it's \"quoted\"",
             "--upload-pack=touch pwned",
             "-uhere",
             "..",
             "/abs/missing",
             "/abs/missing/deeper/repo",
             "ünï/cödé",
             "$(touch pwned)",
             "`touch pwned`",
             "x; touch pwned",
             "x && touch pwned | cat > pwned",
         }) {
        const RunResult result = plr({"plugin", "install", "--yes", "--", source}, cwd);
        EXPECT_EQ(result.status, 1) << source;
        EXPECT_EQ(result.out, "") << source;
        if (source == "..") {
            EXPECT_EQ(result.err, invalidPlugin);  // copied from work/, which has no index.js
        } else {
            EXPECT_EQ(result.err.rfind("Error: I/O error: ", 0), 0u) << source << ": " << result.err;
            EXPECT_EQ(result.err.find("usage: git"), std::string::npos) << source << ": " << result.err;
            EXPECT_EQ(result.err.find("unknown"), std::string::npos) << source << ": " << result.err;
        }
        EXPECT_EQ(treeOutside(home.root(), plugins), before) << source;
        EXPECT_TRUE(fs::is_empty(plugins)) << source;
    }

    // The ext transport runs its URL as a command; it stays off even where the user's git
    // configuration allows it.
    gitEnv.erase("GIT_ALLOW_PROTOCOL");
    const RunResult extConfigured = plr({"plugin", "install", "--yes", "ext::sh -c touch% pwned"}, cwd,
                                        {{"GIT_CONFIG_COUNT", "1"},
                                         {"GIT_CONFIG_KEY_0", "protocol.ext.allow"},
                                         {"GIT_CONFIG_VALUE_0", "always"}});
    EXPECT_EQ(extConfigured.status, 1);
    EXPECT_NE(extConfigured.err.find("transport 'ext' not allowed"), std::string::npos) << extConfigured.err;
    EXPECT_EQ(treeOutside(home.root(), plugins), before);

    // GIT_ALLOW_PROTOCOL overrides git's configuration, "-c" included; "ext" in it is not passed on.
    for (const char* allowed : {"ext", "file:ext", "ext:file:https"}) {
        const RunResult extAllowed =
            plr({"plugin", "install", "--yes", "ext::sh -c touch% pwned"}, cwd, {{"GIT_ALLOW_PROTOCOL", allowed}});
        EXPECT_EQ(extAllowed.status, 1) << allowed;
        EXPECT_NE(extAllowed.err.find("transport 'ext' not allowed"), std::string::npos) << allowed << extAllowed.err;
        EXPECT_EQ(treeOutside(home.root(), plugins), before) << allowed;
    }
}

TEST_F(PluginCommands, BadNamesStayInsideThePluginDirectory) {
    const fs::path source = localPlugin(home.root() / "src");
    fs::create_directories(plugins);
    const std::set<std::string> before = treeOutside(home.root(), plugins);
    const struct {
        std::string name;
        const char* directory;
    } cases[] = {
        {"..", "plugin"},
        {".", "plugin"},
        {"", "plugin"},
        {"../../escape", "..-..-escape"},
        {home.root().string() + "/abs", ""},
        {"-rf", "-rf"},
        {"$(touch pwned)", "--touch-pwned-"},
        {"名前", "--"},
        {"a b'c\"", "a-b-c-"},
    };
    for (const auto& c : cases) {
        std::string expected = c.directory;
        if (expected.empty()) {  // the absolute path: mkdtemp's letters and digits, "-" for every "/"
            expected = c.name;
            std::replace(expected.begin(), expected.end(), '/', '-');
        }
        const RunResult result = plr({"plugin", "install", "--yes", "--name=" + c.name, "src"});
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(json::parse(result.out).at("path"), (plugins / expected).string()) << c.name;
        EXPECT_TRUE(fs::exists(plugins / expected / "index.js")) << c.name;
        EXPECT_EQ(plrJSON({"plugin", "uninstall", "--", c.name}).at("removed"), (plugins / expected).string());
        EXPECT_EQ(treeOutside(home.root(), plugins), before) << c.name;
    }
}

TEST_F(PluginCommands, UnusableUserDirectoryFailsEveryCommandButList) {
    writeFile(home.home() / ".plr", "a file where the state directory belongs");
    EXPECT_EQ(plrJSON({"plugin", "list"}), json::array());
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"plugin", "install", "--yes", "x"},
             std::vector<std::string>{"plugin", "uninstall", "x"},
             std::vector<std::string>{"plugin", "update"},
         }) {
        const RunResult result = plr(args);
        EXPECT_EQ(result.status, 1) << args[1];
        EXPECT_EQ(result.out, "") << args[1];
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find((home.home() / ".plr" / "plugins").string()), std::string::npos) << result.err;
    }
}

TEST_F(PluginCommands, ListShowsBundledBeforeUserPlugins) {
    EXPECT_EQ(plrJSON({"plugin", "list"}), json::array());
    EXPECT_TRUE(fs::is_directory(plugins));

    const fs::path cwd = home.root() / "work";
    localPlugin(cwd / "plugins" / "b");
    localPlugin(cwd / "plugins" / "a");
    fs::create_directories(cwd / "plugins" / "no-index");
    writeFile(cwd / "plugins" / "file.js", "");
    localPlugin(plugins / ".hidden");
    localPlugin(plugins / "a");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& info : plrJSON({"plugin", "list"}, cwd))
        listed.emplace_back(info.at("source"), info.at("path"));
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"bundled", (cwd / "plugins" / "a").string()},
                          {"bundled", (cwd / "plugins" / "b").string()},
                          {"user", (plugins / ".hidden").string()},
                          {"user", (plugins / "a").string()},
                      }));
}

TEST_F(PluginCommands, PluginsBesideTheProgramAreListedOnce) {
    const fs::path app = home.root() / "app";
    fs::create_directories(app);
    fs::copy_file(PLR_BINARY, app / "plr");
    localPlugin(app / "plugins" / "shipped");
    const json expected = json::array(
        {{{"name", "shipped"}, {"source", "bundled"}, {"path", (app / "plugins" / "shipped").string()}}});
    for (const fs::path& cwd : {home.root(), app}) {
        const RunResult result = runProgram((app / "plr").string(), {"plugin", "list"}, home, runOptions({}, cwd));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(json::parse(result.out), expected) << cwd;
    }
}

TEST_F(PluginCommands, LoadedAsksTheGatewayOnly) {
    const RunResult absent = plr({"plugin", "list", "--loaded"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(json::parse(absent.err).at("error"), "gateway_not_running");
    EXPECT_FALSE(fs::exists(plugins));

    FakeGateway gateway(home.socketPath());
    const json loaded = json::array({{{"name", "x"}, {"extra", {1, 2}}}});
    gateway.on("plugins", Reply::result(loaded));
    EXPECT_EQ(plrJSON({"plugin", "list", "--loaded"}), loaded);
    gateway.on("plugins", Reply::json({{"id", "A"}}));
    EXPECT_EQ(plr({"plugin", "list", "--loaded"}).out, "null\n");
    ASSERT_EQ(gateway.requests().size(), 2u);
    EXPECT_EQ(gateway.requests()[0].at("method"), "plugins");
    EXPECT_EQ(gateway.requests()[0].count("params"), 0u);
    EXPECT_FALSE(fs::exists(plugins));
}

TEST_F(PluginCommands, LoadedFromTheStandInGateway) {
    const fs::path scenario = fs::path(PLR_SOURCE_DIR) / "gateway" / "scenarios" / "demo.json";
    GatewayProcess gateway(home, {"--scenario", scenario.string()}, home.socketPath());
    EXPECT_EQ(plrJSON({"plugin", "list", "--loaded"}), json::parse(readFile(scenario)).at("plugins"));
}

TEST_F(PluginCommands, GroupAloneShowsItsHelp) {
    const RunResult result = plr({"plugin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, plr({"plugin", "--help"}).out);
    EXPECT_EQ(result.out, plr({"help", "plugin"}).out);
    const auto at = [&](const std::string& text) { return result.out.find(text); };
    EXPECT_NE(at("PLR plugin をインストール/一覧/削除/更新"), std::string::npos);
    EXPECT_LT(at("list "), at("install "));
    EXPECT_LT(at("install "), at("uninstall "));
    EXPECT_LT(at("uninstall "), at("update "));
    EXPECT_NE(at("git clone された user plugin を更新"), std::string::npos);
    EXPECT_EQ(plr({"plugin", "install"}).status, 64);
    EXPECT_EQ(plr({"plugin", "uninstall"}).status, 64);
    EXPECT_EQ(plr({"plugin", "list", "--yes"}).status, 64);
}

} // namespace
} // namespace plr::test

namespace plr::test {
namespace {

// A plugin linked into the user plugin directory is updated where the link leads, and stays a
// link; so is a checkout whose repository lies elsewhere.
TEST_F(PluginCommands, ALinkedPluginIsUpdatedWhereItLies) {
    const std::string source = published("linked", {{"index.js", "v1"}});
    const fs::path dev = home.root() / "dev" / "linked";
    git({"clone", "-q", source, dev.string()}, home.root());
    fs::create_directories(plugins);
    fs::create_directory_symlink(dev, plugins / "linked");
    const std::string other = published("worktree", {{"index.js", "w1"}});
    git({"clone", "-q", other, (home.root() / "repo").string()}, home.root());
    git({"worktree", "add", "-q", "-b", "side", (plugins / "worktree").string()}, home.root() / "repo");
    git({"branch", "-q", "--set-upstream-to=origin/main"}, plugins / "worktree");
    pushUpstream("linked", {{"index.js", "v2"}});
    pushUpstream("worktree", {{"index.js", "w2"}});

    const json results = plrJSON({"plugin", "update"});
    ASSERT_EQ(results.size(), 2u) << results;
    EXPECT_EQ(results[0].at("status"), "updated") << results;
    EXPECT_EQ(results[1].at("status"), "updated") << results;
    EXPECT_TRUE(fs::is_symlink(plugins / "linked"));
    EXPECT_EQ(readFile(dev / "index.js"), "v2");
    EXPECT_EQ(readFile(plugins / "worktree" / "index.js"), "w2");
    EXPECT_EQ(pluginEntries(), (std::vector<fs::path>{plugins / "linked", plugins / "worktree"}));
}

// The parent of a process as /proc shows it, else 0.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
    return line.substr(line.rfind(')') + 2, 1) != "Z";
}

// Waits until `done` holds, at most `bound`; returns whether it did.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What lstat says of an item, its access time aside (reading changes it); `withOwner` adds the
// owner and the status change time, which a change of owner sets too.
std::string statLine(const fs::path& path, bool withOwner = true) {
    struct stat item {};
    if (::lstat(path.c_str(), &item) != 0) return "missing";
    std::ostringstream line;
    line << "mode " << std::oct << item.st_mode << std::dec << " inode " << item.st_ino << " links " << item.st_nlink
         << " size " << item.st_size << " modified " << item.st_mtim.tv_sec << "." << item.st_mtim.tv_nsec;
    if (withOwner)
        line << " owner " << item.st_uid << ":" << item.st_gid << " changed " << item.st_ctim.tv_sec << "."
             << item.st_ctim.tv_nsec;
    return line.str();
}

// statLine of the root (".") and of every item below it by its path there; git's own folder at
// the root is left out unless `withGit`.
std::map<std::string, std::string> statTree(const fs::path& root, bool withGit = false) {
    std::map<std::string, std::string> tree{{".", statLine(root)}};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!withGit && it.depth() == 0 && it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        tree[it->path().lexically_relative(root).string()] = statLine(it->path());
    }
    return tree;
}

// A file of `size` bytes that compress to nothing less, the same on every run.
std::string incompressible(std::size_t size) {
    std::mt19937 random(35);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// An update is git's pull in the plugin's own folder: whatever the plugin holds beside what git
// changes keeps its kind, mode, inode, links and times, hooks run there, and nothing in the way of
// a copy (items that cannot be copied or read, a plugin directory closed to writing, a remote
// named by a path relative to the plugin) makes it fail. Run by a user whom permission bits bind
// (under root, the items change owner first).
TEST_F(PluginCommands, AnUpdateIsAPullWhereThePluginLies) {
    const fs::path hookFolder = home.root() / "hook-folder";
    const struct {
        const char* what;
        std::function<void(const fs::path& plugin)> prepare;
        std::vector<std::string> kept;  // items below the plugin whose stat stays ("." the plugin itself)
        std::function<void(const fs::path& plugin)> check = [](const fs::path&) {};
        bool nothingToPull = false;
    } cases[] = {
        {"a 0750 plugin with a 0700 folder and a setgid 2750 folder",
         [](const fs::path& plugin) {
             writeFile(plugin / "private" / "key", "key");
             fs::permissions(plugin / "private", fs::perms(0700));
             fs::create_directory(plugin / "shared");
             ASSERT_EQ(::chmod((plugin / "shared").c_str(), 02750), 0);
             fs::permissions(plugin, fs::perms(0750));
         },
         {"private", "private/key", "shared"}},
        {"the same with nothing to pull",
         [](const fs::path& plugin) {
             fs::create_directory(plugin / "shared");
             ASSERT_EQ(::chmod((plugin / "shared").c_str(), 02750), 0);
             fs::permissions(plugin, fs::perms(0750));
         },
         {".", "shared"},
         [](const fs::path&) {},
         true},
        {"hard links and old times",
         [](const fs::path& plugin) {
             writeFile(plugin / "data" / "a.bin", "data");
             fs::create_hard_link(plugin / "data" / "a.bin", plugin / "data" / "b.bin");
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             for (const char* item : {"data/a.bin", "data", "plugin.json"})
                 ASSERT_EQ(::utimensat(AT_FDCWD, (plugin / item).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << item;
         },
         {"data", "data/a.bin", "data/b.bin", "plugin.json"}},
        {"a FIFO and a socket",
         [](const fs::path& plugin) {
             ASSERT_EQ(::mkfifo((plugin / "pipe").c_str(), 0600), 0);
             const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (plugin / "sock").string();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(listener);
         },
         {"pipe", "sock"}},
        {"an unreadable file in a plugin directory closed to writing",
         [&](const fs::path& plugin) {
             writeFile(plugin / "secret", "secret");
             fs::permissions(plugin / "secret", fs::perms::none);
             fs::permissions(plugins, fs::perms(0555));
         },
         {"secret"}},
        {"a remote named by a path relative to the plugin",
         [&](const fs::path& plugin) {
             git({"remote", "set-url", "origin", fs::relative(bareOf(plugin.filename().string()), plugin).string()},
                 plugin);
         },
         {}},
        {"a hook that notes its folder and writes a file into the plugin while the update runs",
         [&](const fs::path& plugin) {
             const fs::path hook = plugin / ".git" / "hooks" / "post-merge";
             writeFile(hook, "#!/bin/sh\npwd -P > '" + hookFolder.string() + "'\necho meanwhile > '" +
                                 (plugin / "meanwhile.txt").string() + "'\n");
             fs::permissions(hook, fs::perms::owner_all);
         },
         {},
         [&](const fs::path& plugin) {
             EXPECT_EQ(readFile(hookFolder), fs::canonical(plugin).string() + "\n");
             EXPECT_EQ(readFile(plugin / "meanwhile.txt"), "meanwhile\n");
         }},
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string name = "plug-" + std::to_string(++number);
        const std::string source = published(name, {{"index.js", "v1"}, {"plugin.json", "{}"}});
        plrJSON({"plugin", "install", "--yes", source});
        const fs::path plugin = plugins / name;
        c.prepare(plugin);
        if (!c.nothingToPull) pushUpstream(name, {{"index.js", "v2"}});
        const auto keptStats = [&] {
            std::map<std::string, std::string> stats;
            for (const auto& item : c.kept) stats[item] = statLine(plugin / item, false);
            return stats;
        };
        const auto before = keptStats();
        struct stat root {};
        ASSERT_EQ(::stat(plugin.c_str(), &root), 0);

        const RunResult result = plrUnprivileged({"plugin", "update", name});
        fs::permissions(plugins, fs::perms(0755));
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        const json results = json::parse(result.out, nullptr, false);
        ASSERT_TRUE(results.is_array() && results.size() == 1) << c.what << ": " << result.out;
        EXPECT_EQ(results[0].at("status"), "updated") << c.what << ": " << results;
        if (c.nothingToPull) {
            EXPECT_EQ(results[0].at("output"), "Already up to date.") << c.what;
        }
        EXPECT_EQ(readFile(plugin / "index.js"), c.nothingToPull ? "v1" : "v2") << c.what;
        EXPECT_EQ(keptStats(), before) << c.what;
        struct stat rootAfter {};
        ASSERT_EQ(::stat(plugin.c_str(), &rootAfter), 0);
        EXPECT_EQ(rootAfter.st_ino, root.st_ino) << c.what << ": the plugin is another folder";
        EXPECT_EQ(rootAfter.st_mode, root.st_mode) << c.what;
        c.check(plugin);
    }
}

// Every item of the plugin but git's own folder keeps all that stat shows of it (its access time
// aside) through an update, except the files that git changed and the folders that hold them.
TEST_F(PluginCommands, AnUpdateChangesNothingButWhatGitChanges) {
    const std::string source = published("plug", {{"index.js", "v1"}, {"lib/a.js", "a1"}, {"lib/b.js", "b1"},
                                                  {"gone/c.js", "c1"}, {"docs/readme.md", "readme"},
                                                  {".gitignore", "data/\n"}});
    plrJSON({"plugin", "install", "--yes", source});
    const fs::path plugin = plugins / "plug";
    writeFile(plugin / "data" / "cache.bin", "cache");
    fs::create_hard_link(plugin / "data" / "cache.bin", plugin / "data" / "cache-link.bin");
    fs::create_symlink("cache.bin", plugin / "data" / "latest");
    fs::permissions(plugin / "data", fs::perms(0700));
    const fs::path upstream = home.root() / "upstream" / "plug";
    fs::remove(upstream / "gone" / "c.js");
    pushUpstream("plug", {{"index.js", "v2"}, {"lib/a.js", "a2"}, {"new/d.js", "d"}});
    const std::string oldHead = git({"rev-parse", "HEAD"}, plugin);
    const auto before = statTree(plugin);

    EXPECT_EQ(plrJSON({"plugin", "update", "plug"}).at(0).at("status"), "updated");
    const auto after = statTree(plugin);
    std::set<std::string> changed;  // by git: the files of the diff and every folder above them
    std::istringstream diff(git({"diff", "--name-only", oldHead.substr(0, oldHead.size() - 1), "HEAD"}, plugin));
    for (std::string line; std::getline(diff, line);)
        for (fs::path item = line; !item.empty(); item = item.parent_path()) changed.insert(item.string());
    changed.insert(".");
    EXPECT_EQ(changed, (std::set<std::string>{".", "gone", "gone/c.js", "index.js", "lib", "lib/a.js", "new",
                                              "new/d.js"}));
    std::set<std::string> items;
    for (const auto& tree : {before, after})
        for (const auto& [item, line] : tree) items.insert(item);
    for (const auto& item : items) {
        if (changed.count(item) != 0) continue;
        const auto was = before.find(item);
        const auto is = after.find(item);
        EXPECT_EQ(was == before.end() ? "missing" : was->second, is == after.end() ? "missing" : is->second) << item;
    }
    EXPECT_EQ(readFile(plugin / "lib" / "a.js"), "a2");
    EXPECT_FALSE(fs::exists(plugin / "gone"));
}

// A plugin installed afresh under the name of one that is being updated (here by git's hook while
// the pull runs) stays: the update never puts anything in its place.
TEST_F(PluginCommands, AFreshInstallDuringAnUpdateStays) {
    const std::string source = published("demo", {{"index.js", "v1"}});
    plrJSON({"plugin", "install", "--yes", source});
    const fs::path fresh = localPlugin(home.root() / "fresh", "fresh");
    const fs::path hook = plugins / "demo" / ".git" / "hooks" / "post-merge";
    writeFile(hook, "#!/bin/sh\nexec '" PLR_BINARY "' plugin install '" + fresh.string() +
                        "' --name demo --force --yes > /dev/null\n");
    fs::permissions(hook, fs::perms::owner_all);
    pushUpstream("demo", {{"index.js", "v2"}});

    const RunResult result = plr({"plugin", "update", "demo"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(plugins / "demo" / "index.js"), "fresh");
    EXPECT_FALSE(fs::exists(plugins / "demo" / ".git"));
    EXPECT_EQ(pluginEntries(), std::vector<fs::path>{plugins / "demo"});
}

// Root updating a user's plugin (as `sudo plr plugin update` with the user's HOME does) meets
// git's check of the repository's owner: git refuses, and nothing runs or changes, the user's
// hook least of all.
TEST_F(PluginCommands, RootUpdatingAUsersPluginIsRefusedByGit) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act on another user's plugin";
    const std::string source = published("theirs", {{"index.js", "v1"}});
    plrJSON({"plugin", "install", "--yes", source});
    const fs::path plugin = plugins / "theirs";
    const fs::path ran = home.root() / "hook-ran";
    writeFile(plugin / ".git" / "hooks" / "post-merge", "#!/bin/sh\nid -u > '" + ran.string() + "'\n");
    fs::permissions(plugin / ".git" / "hooks" / "post-merge", fs::perms::owner_all);
    pushUpstream("theirs", {{"index.js", "v2"}});
    const uid_t user = 3200000 + static_cast<uid_t>(::getpid());
    ASSERT_EQ(::lchown(plugin.c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(plugin))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    const auto before = statTree(plugin, true);

    const json results = plrJSON({"plugin", "update", "theirs"});
    ASSERT_EQ(results.size(), 1u) << results;
    EXPECT_EQ(results[0].at("status"), "failed") << results;
    EXPECT_NE(results[0].value("error", "").find("dubious ownership"), std::string::npos) << results;
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(statTree(plugin, true), before);
    EXPECT_EQ(readFile(plugin / "index.js"), "v1");
}

// An update needs no room beside the plugin and never moves it: a plugin folder that is a mount
// point, and a file system with less free space than the plugin takes, are updated as any other.
// plr runs in a mount namespace of its own.
TEST_F(PluginCommands, AnUpdateNeedsNoRoomBesideThePlugin) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    // $1 the folder to mount a file system of $2 on, $3 the plugin, $4 a scratch folder, then plr
    // and its arguments; afterwards the plugin's index.js.
    const std::string script = R"(folder=$1 size=$2 plugin=$3 scratch=$4
shift 4
cp -a "$plugin/." "$scratch/" || exit 78
mount -t tmpfs -o "size=$size" plr-update "$folder" || exit 77
mkdir -p "$plugin" && cp -a "$scratch/." "$plugin/" || exit 78
"$@"
status=$?
cat "$plugin/index.js"
exit $status)";
    const std::string source = published("plug", {{"index.js", "v1"}, {"big.bin", incompressible(256 * 1024)}});
    plrJSON({"plugin", "install", "--yes", source});
    const fs::path plugin = plugins / "plug";
    pushUpstream("plug", {{"index.js", "v2"}});
    const struct {
        const char* what;
        fs::path folder;
        const char* size;
    } cases[] = {
        {"the plugin folder a mount point", plugin, "16m"},
        {"less free space than the plugin takes", plugins, "900k"},
    };
    for (const auto& c : cases) {
        const fs::path scratch = home.root() / "scratch";
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        const RunResult result =
            runProgram("unshare", {"-m", "sh", "-c", script, "sh", c.folder.string(), c.size, plugin.string(),
                                   scratch.string(), PLR_BINARY, "plugin", "update", "plug"},
                       home, runOptions(gitEnv, {}));
        if (result.status == 77) GTEST_SKIP() << "no file system can be mounted here: " << result.err;
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_NE(result.out.find("\"status\" : \"updated\""), std::string::npos) << c.what << ": " << result.out;
        EXPECT_TRUE(result.out.ends_with("]\nv2")) << c.what << ": " << result.out;
    }
}

const std::vector<std::string> withoutCoreDumps = {"/bin/sh", "-c", "ulimit -c 0 && exec \"$@\"", "sh"};

// An update interrupted while git checks out the new commit (held there by a filter that git runs
// for one file) leaves what an interrupted git pull leaves: no lock file of git's, HEAD the old
// commit or the new one; the next update is done, or refused by git with its own message. So it is
// for a plugin linked into the user plugin directory too, for a signal from the terminal or to
// plr alone (git's own child, adopted by plr once git pull has ended, gets it as well), and for a
// killed plr, whose git pull is ended by a signal that it handles.
struct InterruptedUpdateCase {
    const char* name;
    int signal;
    bool linked;
    bool fromTerminal;
};

// Each case a test of its own, so that each stays well within the time-out on a slow machine.
class InterruptedUpdate : public PluginCommands, public ::testing::WithParamInterface<InterruptedUpdateCase> {};

TEST_P(InterruptedUpdate, LeavesWhatAnInterruptedPullLeaves) {
    const InterruptedUpdateCase& c = GetParam();
    const std::string name = std::string("slow-") + c.name;
    const std::string what = name + (c.linked ? ", linked" : "") + (c.fromTerminal ? ", from the terminal" : "") +
                             ", signal " + std::to_string(c.signal);
    const fs::path held = home.root() / ("held-" + name);
    const fs::path marker = home.root() / ("filtering-" + name);
    const fs::path filter = home.root() / ("filter-" + name);
    // The first file git runs it for holds the checkout; every later one passes.
    writeFile(filter, "#!/bin/sh\nif mkdir '" + held.string() + "' 2>/dev/null; then\n"
                      "  echo $$ > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n"
                      "  exec sleep 600\nfi\nexec cat\n");
    fs::permissions(filter, fs::perms::owner_all);
    const std::string source = published(name, {{"index.js", "v1"}, {".gitattributes", "*.txt filter=held\n"}});
    fs::path plugin = plugins / name;
    if (c.linked) {
        plugin = home.root() / "dev" / name;
        git({"clone", "-q", source, plugin.string()}, home.root());
        fs::create_directories(plugins);
        fs::create_directory_symlink(plugin, plugins / name);
    } else {
        ASSERT_EQ(plr({"plugin", "install", "--yes", source}).status, 0);
    }
    git({"config", "filter.held.smudge", filter.string()}, plugin);
    std::map<std::string, std::string> next = {{"index.js", "v2"}};
    for (int file = 0; file < 20; ++file) next["f" + std::to_string(file) + ".txt"] = "text " + std::to_string(file);
    pushUpstream(name, next);
    const std::string oldHead = git({"rev-parse", "HEAD"}, plugin);
    const std::string newHead = git({"rev-parse", "main"}, bareOf(name));

    const std::vector<std::string> update = {"plugin", "update", name};
    std::optional<BackgroundPlr> alone;
    std::optional<TerminalPlr> onTerminal;
    if (c.fromTerminal)
        onTerminal.emplace(home, TerminalPlr::Leader::plr, update, gitEnv);
    else
        alone.emplace(home, update, gitEnv, withoutCoreDumps);
    const auto stoppedStatus = [&] {
        if (!alone) return onTerminal->finish();
        const RunResult stopped = alone->finish();
        EXPECT_EQ(stopped.out, "") << what;
        return stopped.status;
    };
    if (!waitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << what << ": git never checked out: status " << stoppedStatus();
        return;
    }
    const pid_t filtering = std::stoi(readFile(marker));
    const pid_t filtersGit = parentOf(filtering);
    if (alone)
        alone->sendSignal(c.signal);
    else
        onTerminal->type(c.signal == SIGINT ? "\x03" : "\x1c");
    EXPECT_EQ(stoppedStatus(), 128 + c.signal) << what;
    if (c.signal == SIGKILL) {
        // What git pull had started runs on without plr: the held filter is let go here, and
        // the git that ran it is waited for.
        ::kill(filtering, SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !running(filtersGit); }, std::chrono::seconds(30))) << what;
    } else {
        EXPECT_FALSE(running(filtersGit)) << what << ": git runs on after plr has ended";
    }
    EXPECT_FALSE(fs::exists(plugin / ".git" / "index.lock")) << what;
    const std::string head = git({"rev-parse", "HEAD"}, plugin);
    EXPECT_TRUE(head == oldHead || head == newHead) << what << ": " << head;

    const RunResult again = plr(update);
    ASSERT_EQ(again.status, 0) << again.err;
    const json results = json::parse(again.out);
    ASSERT_EQ(results.size(), 1u) << again.out;
    if (results[0].at("status") == "updated") {
        EXPECT_EQ(readFile(plugin / "index.js"), "v2") << what;
        EXPECT_EQ(readFile(plugin / "f19.txt"), "text 19") << what;
        EXPECT_EQ(git({"status", "--porcelain"}, plugin), "") << what;
    } else {
        // git's own refusal, of what the interrupted checkout had written
        EXPECT_EQ(results[0].at("status"), "failed") << what << ": " << again.out;
        EXPECT_NE(again.out.find("would be overwritten"), std::string::npos) << what << ": " << again.out;
    }
    EXPECT_EQ(again.out.find("index.lock"), std::string::npos) << what << ": " << again.out;
    EXPECT_EQ(again.out.find(".plr-install-"), std::string::npos) << what << ": " << again.out;
    EXPECT_FALSE(fs::exists(plugin / ".git" / "index.lock")) << what;
    ::kill(filtering, SIGKILL);
    for (const auto& entry : pluginEntries())
        EXPECT_FALSE(entry.filename().string().starts_with(".plr-install-")) << entry;
}

INSTANTIATE_TEST_SUITE_P(PluginCommands, InterruptedUpdate,
                         ::testing::Values(InterruptedUpdateCase{"SigintToPlrAlone", SIGINT, false, false},
                                           InterruptedUpdateCase{"SigquitToPlrAlone", SIGQUIT, false, false},
                                           InterruptedUpdateCase{"SigtermToPlrAloneLinked", SIGTERM, true, false},
                                           InterruptedUpdateCase{"SighupToPlrAloneLinked", SIGHUP, true, false},
                                           InterruptedUpdateCase{"CtrlCOnTheTerminal", SIGINT, false, true},
                                           InterruptedUpdateCase{"CtrlBackslashOnTheTerminalLinked", SIGQUIT, true, true},
                                           InterruptedUpdateCase{"PlrKilled", SIGKILL, false, false}),
                         [](const ::testing::TestParamInfo<InterruptedUpdateCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace plr::test
