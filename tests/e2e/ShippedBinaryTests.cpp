// The built plr as it ships (in the default build a static executable, whose libc cannot load
// the name-service modules): account lookups, words after "--" and decimals.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

// What /etc/passwd lists: each account's home by name, and the uids in use.
struct Accounts {
    // A name listed twice keeps the home of its first line, since emplace never overwrites an
    // existing key.
    std::map<std::string, std::string> homeByName;
    // Uids are kept as the text of the third field, so a lookup must use the same decimal
    // spelling, such as "0" for root.
    std::set<std::string> uids;
};

// Each line is split on ':' and read by position: field 0 is the name, field 2 the uid and field 5
// the home. No line is skipped for starting with '#'; only the field count filters lines.
Accounts listedAccounts() {
    Accounts accounts;
    std::istringstream lines(readFile("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        // Blank lines and lines with fewer than six fields have no home field at index 5, so they
        // are passed over.
        if (fields.size() < 6) continue;
        accounts.homeByName.emplace(fields[0], fields[5]);
        accounts.uids.insert(fields[2]);
    }
    return accounts;
}

// Error texts with JSON's "\/" read back as "/".
std::string unescapedSlashes(std::string text) {
    // Each pass drops only the backslash and searches again from the same index, which now holds
    // the '/'. For example, "~x\/a\/b" becomes "~x/a\/b" after the first erase and "~x/a/b" after
    // the second.
    for (auto at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at)) text.erase(at, 1);
    return text;
}

// The getent that plr asks: the first in the folders where systems install it.
fs::path systemGetent() {
    // The first path that is executable by this process wins. An empty path means none was found,
    // and callers treat that as "cannot replace getent here".
    for (const char* path : {"/usr/bin/getent", "/bin/getent", "/usr/sbin/getent", "/sbin/getent"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

// Words that start a program (appended to them) with `replacement` mounted over `target`, for
// that program alone: in a mount namespace, inside a user namespace where the test is not root.
Words withMountedOver(const fs::path& target, const fs::path& replacement) {
    Words words = {"unshare"};
    // When not root, --map-root-user maps the test's uid to root inside a new user namespace, so
    // the bind mount is permitted. A root test already has that right and needs no mapping.
    if (::geteuid() != 0) words.push_back("--map-root-user");
    // In the sh -c script, $0 is the replacement and $1 the target. After the shift, "$@" is
    // whatever words the caller appends. The && keeps the program from starting when the mount
    // fails, and exec makes the program take the shell's place.
    words.insert(words.end(), {"--mount", "sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                               replacement.string(), target.string()});
    return words;
}

// The first word is the program and the rest are its arguments, so `words` must not be empty.
RunResult runWords(const Words& words, const TempHome& home, const RunOptions& options = {}) {
    return runProgram(words.front(), Words(words.begin() + 1, words.end()), home, options);
}

class ShippedBinary : public ::testing::Test {
protected:
    // Runs plr itself against the fixture's home, with no launcher in front.
    RunResult run(const Words& args, const RunOptions& options = {}) { return runPlr(home, args, options); }

    // Launcher words for plr with `script` in the place of the system's getent; empty where this
    // machine cannot do that.
    Words withGetent(const std::string& script) {
        // The script is written and made owner read/write/execute before anyone checks whether the
        // machine can use it.
        const fs::path replacement = home.root() / "system-getent";
        writeFile(replacement, script);
        fs::permissions(replacement, fs::perms::owner_all);
        if (systemGetent().empty()) return {};
        Words launcher = withMountedOver(systemGetent(), replacement);
        // The probe runs "true" under the launcher, which proves that unshare and the bind mount
        // both work here. Any nonzero status yields an empty launcher, and callers skip on that.
        Words probe = launcher;
        probe.push_back("true");
        if (runWords(probe, home).status != 0) return {};
        return launcher;
    }
    static constexpr const char* noGetentPlace = "no getent in the system's folders, or no mount namespace to put "
                                                 "another in its place";

    // `gateway` is declared after `home` and is built from home.socketPath(), so this declaration
    // order must be kept.
    TempHome home;
    FakeGateway gateway{home.socketPath()};
};

TEST_F(ShippedBinary, CallsNoNameServiceLookupOfTheCLibrary) {
    // A call of these in the program leaves their names in the executable: as a link-time
    // warning and the functions themselves when static, as symbols to bind when dynamic.
    const std::string binary = readFile(PLR_BINARY);
    // The search is a plain substring search over the executable's bytes. Any occurrence of these
    // names fails the test, whether it is a symbol, a link warning or string data.
    for (const char* name : {"getpwnam", "getpwuid", "getpwent"})
        EXPECT_EQ(binary.find(name), std::string::npos) << name << " is linked into " << PLR_BINARY;
}

TEST_F(ShippedBinary, AnUnknownUserLeavesThePathAsTypedAndTheCommandReports) {
    // at() throws if /etc/passwd lists no root, which ends the test before any case runs.
    const std::string rootHome = listedAccounts().homeByName.at("root");
    // If "nosuchuser" were a real account, the literal "~nosuchuser" paths below would expand, and
    // the cases would no longer test what they claim.
    ASSERT_FALSE(listedAccounts().homeByName.count("nosuchuser"));
    const struct {
        Words args;
        std::string named;  // the path the report names
    } cases[] = {
        {{"replay", "~nosuchuser/x.json"}, "~nosuchuser/x.json"},
        {{"replay", "~root/plr-no-such-flow.json"}, rootHome + "/plr-no-such-flow.json"},
        {{"upload", "1", "--selector", "x", "--file", "~nosuchuser/f"}, "~nosuchuser/f"},
        {{"upload", "1", "--selector", "x", "--file", "~root/plr-no-such-file"}, rootHome + "/plr-no-such-file"},
    };
    // Each case must fail with status 1, print nothing on standard output, and name the path in
    // the error. The known user's path shows up expanded to root's home from /etc/passwd; the
    // unknown user's path shows up as typed.
    for (const auto& c : cases) {
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0] << " " << c.named << "\n" << result.err;
        EXPECT_EQ(result.out, "");
        // The error text may be JSON with escaped slashes, so it is unescaped before the path is
        // searched for.
        EXPECT_NE(unescapedSlashes(result.err).find(c.named), std::string::npos) << result.err;
    }
    // No request reaches the gateway, so every case fails before plr asks the gateway for
    // anything.
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(ShippedBinary, CodexHomeOfAnUnknownUserIsARelativeFolder) {
    RunOptions options;
    // The tilde of an unknown user is not expanded. The check below therefore expects a folder
    // literally named "~nosuchuser" under home.root().
    options.env = {{"CODEX_HOME", "~nosuchuser"}};
    const RunResult result = run({"install-skill", "--target", "codex"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_directory(home.root() / "~nosuchuser" / "skills")) << result.out;
}

TEST_F(ShippedBinary, RecordToAnUnknownUsersFolderReportsAtTheStop) {
    // The first output line announces the path exactly as typed. The failure only appears once
    // SIGINT stops the recording and plr writes the file.
    BackgroundPlr record(home, {"record", "5", "--out", "~nosuchuser/x.json"});
    // rfind with a start position of 0 is a starts-with test: it returns 0 only when the text
    // begins with the expected line.
    EXPECT_EQ(record.waitForLines(1).rfind("recording tab 5 -> ~nosuchuser/x.json\n", 0), 0u);
    record.sendSignal(SIGINT);
    const RunResult result = record.finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("~nosuchuser/x.json"), std::string::npos) << result.err;
}

TEST_F(ShippedBinary, ReplayedScreenshotForAnUnknownUserReportsAfterActing) {
    gateway.on("screenshot_tab", Reply::result({{"dataUrl", "data:image/png;base64,iVBORw0KGgo="}}));
    // The flow has a single screenshot step whose output file lies under an unknown user's tilde.
    writeFile(home.root() / "flow.json", R"({"tabId":5,"steps":[{"op":"screenshot","out":"~nobody_here/a.png"}]})");
    const RunResult result = run({"replay", (home.root() / "flow.json").string()});
    // One screenshot_tab request shows that the step acted on the tab before the unresolvable
    // output path made the run fail.
    EXPECT_EQ(gateway.count("screenshot_tab"), 1u);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(unescapedSlashes(result.err).find("~nobody_here/a.png"), std::string::npos) << result.err;
}

// Accounts that only a directory service knows come from the system's getent: here one that
// knows "dirsvc", answers "impostor" with another account, and echoes its input for "stdin".
TEST_F(ShippedBinary, AccountsMissingFromThePasswdFileComeFromGetent) {
    // The script answers only when called as "getent passwd -- <name>". "dirsvc" gets a matching
    // account; "impostor" gets an account with a different name; "stdin" prints whatever reaches
    // its standard input; anything else exits 2 with no answer.
    Words launcher = withGetent("#!/bin/sh\n"
                                "[ \"$1 $2\" = 'passwd --' ] || exit 1\n"
                                "case \"$3\" in\n"
                                "  dirsvc) echo 'dirsvc:x:4242:4242::/srv/dirsvc:/bin/sh' ;;\n"
                                "  impostor) echo 'someone:x:4243:4243::/srv/someone:/bin/sh' ;;\n"
                                "  stdin) cat ;;\n"
                                "  *) exit 2 ;;\n"
                                "esac\n");
    if (launcher.empty()) GTEST_SKIP() << noGetentPlace;
    // plr is the program the launcher starts once getent has been replaced by the script.
    launcher.push_back(PLR_BINARY);
    RunOptions withInput;
    // plr's own standard input carries a valid line for "stdin". If that input reached getent,
    // "~stdin" would expand to /from-input, and the expectation below rules that out.
    withInput.input = "stdin:x:1:1::/from-input:/bin/sh\n";
    const std::pair<std::string, std::string> cases[] = {
        {"~dirsvc/x.json", "/srv/dirsvc/x.json"},
        {"~impostor/x.json", "~impostor/x.json"},
        {"~stdin/x.json", "~stdin/x.json"},
        {"~unknown/x.json", "~unknown/x.json"},
    };
    // Each replay fails with status 1 because no flow file exists. The error's path shows whether
    // the tilde expanded: only dirsvc expands, because impostor's answer names another account and
    // unknown gets no answer.
    for (const auto& [typed, named] : cases) {
        Words words = launcher;
        words.insert(words.end(), {"replay", typed});
        const RunResult result = runWords(words, home, withInput);
        EXPECT_EQ(result.status, 1) << typed;
        EXPECT_NE(result.err.find("Cannot open " + named + ":"), std::string::npos) << typed << ": " << result.err;
    }
}

// Only the system's getent answers for accounts: one that comes first in PATH (a folder of the
// user's, or "." in whatever folder plr runs in) never runs.
TEST_F(ShippedBinary, AGetentEarlierInPathIsNeverRun) {
    // The planted script creates the marker file `ran` through ": >" before answering, so any run
    // of it leaves a trace on disk.
    const fs::path bin = home.root() / "bin";
    const fs::path ran = home.root() / "planted-getent-ran";
    writeFile(bin / "getent", "#!/bin/sh\n"
                              ": > " + ran.string() + "\n"
                              "echo 'planted:x:4244:4244::/srv/planted:/bin/sh'\n");
    fs::permissions(bin / "getent", fs::perms::owner_all);
    // at() throws if the fixture's environment has no PATH.
    const std::string path = home.environment().at("PATH");
    const struct {
        const char* what;
        std::string path;
        fs::path cwd;
    } cases[] = {
        {"a folder first in PATH", bin.string() + ":" + path, home.root()},
        {"\".\" first in PATH", ".:" + path, bin},
        {"an empty entry first in PATH", ":" + path, bin},
    };
    // Three ways a PATH search could reach bin/getent: bin listed first; "." first while the
    // working folder is bin; and an empty first entry while the working folder is bin.
    for (const auto& c : cases) {
        RunOptions options;
        options.env = {{"PATH", c.path}};
        options.cwd = c.cwd;
        const RunResult result = run({"replay", "~planted/x.json"}, options);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_NE(result.err.find("Cannot open ~planted/x.json:"), std::string::npos) << c.what << ": " << result.err;
        // "~planted" must stay as typed and the marker must be absent, so the planted getent
        // neither ran nor was answered.
        EXPECT_FALSE(fs::exists(ran)) << c.what << ": the planted getent ran";
        // Removing the marker lets the next case start clean. fs::remove returns false without
        // throwing when the file is absent.
        fs::remove(ran);
    }
}

TEST_F(ShippedBinary, AnUnlistedUidWithoutHomeIsAnErrorLine) {
    // Switching plr to a uid that /etc/passwd does not list requires root. CopyForOtherUsers
    // provides a copy of plr that the new uid can execute, or a reason why it cannot.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run plr under a uid that /etc/passwd does not list";
    const CopyForOtherUsers reachablePlr;
    if (!reachablePlr.unreachable().empty()) GTEST_SKIP() << reachablePlr.unreachable();
    const auto uids = listedAccounts().uids;
    // Counting up from 12345, the first uid whose decimal text is not in the passwd file is used.
    int uid = 12345;
    while (uids.count(std::to_string(uid))) ++uid;
    const std::string id = std::to_string(uid);
    RunOptions fromRoot;
    fromRoot.cwd = "/";
    // setpriv runs plr with that uid and gid and no supplementary groups. env then removes HOME
    // and the XDG data and state folders, so plr has no home from the environment and none from
    // the passwd file. The working folder is "/", which any uid can enter.
    const RunResult result = runProgram(
        "setpriv", {"--reuid", id, "--regid", id, "--clear-groups", "env", "-u", "HOME", "-u", "XDG_DATA_HOME", "-u",
                    "XDG_STATE_HOME", reachablePlr.program(), "status"},
        home, fromRoot);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(id), std::string::npos) << result.err;
    // A single newline means the failure is exactly one error line, and that line must name the
    // uid.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// Account lookups through a system getent that misbehaves: it must neither hold plr nor
// outlive it, nor inherit the signal set-up of a record that is stopping.
class MisbehavingGetent : public ShippedBinary {
protected:
    // The "hanging" script case writes its shell's pid here; after exec sleep that pid is the
    // sleeping process.
    fs::path pidFile() const { return home.root() / "getent.pid"; }
    // The "masked" case appends one tab-separated line each for SigBlk and SigIgn on every lookup.
    fs::path signalsFile() const { return home.root() / "getent.signals"; }

    void SetUp() override {
        // The script cases are: '#old' answers a line that begins with '#'; hanging records its
        // pid and sleeps; chatty writes forever; masked appends the shell's own signal masks.
        // After the case statement, every answer except '#old' ends with exit 2.
        launcher = withGetent("#!/bin/sh\n"
                              "case \"$3\" in\n"
                              "  '#old') echo '#old:x:4250:4250::/srv/old:/bin/sh'; exit 0 ;;\n"
                              "  hanging) echo $$ > " + pidFile().string() + "; exec sleep 1000 ;;\n"
                              "  chatty) exec yes 'chatty:x:4251:4251::/srv/chatty:/bin/sh' ;;\n"
                              // Read by the shell itself: a program it started would see the
                              // shell's mask of the moment, all blocked while it forks.
                              "  masked) while read -r key value; do case $key in SigBlk:|SigIgn:) "
                              "printf '%s\\t%s\\n' $key $value;; esac; done < /proc/$$/status >> " +
                                  signalsFile().string() + " ;;\n"
                              "esac\n"
                              "exit 2\n");
        // A skip from SetUp also skips the test body that follows.
        if (launcher.empty()) GTEST_SKIP() << noGetentPlace;
    }
    void TearDown() override {
        // A getent left over from the hanging case is killed only when its pid file exists and the
        // process is not already gone, so a failing test leaves no sleeper behind.
        if (const auto pid = getentPid(); pid > 0 && !gone(pid)) ::kill(pid, SIGKILL);
    }

    RunResult runWithGetent(const Words& args) {
        Words words = launcher;
        words.push_back(PLR_BINARY);
        words.insert(words.end(), args.begin(), args.end());
        return runWords(words, home);
    }
    pid_t getentPid() const {
        if (!fs::exists(pidFile())) return -1;
        // stol throws if the pid file holds no number.
        return static_cast<pid_t>(std::stol(readFile(pidFile())));
    }
    // Ended and reaped, or ended and waiting only for a parent that is not plr to reap it.
    static bool gone(pid_t pid) {
        // kill with signal 0 only probes. ESRCH means no such process, which counts as gone; any
        // other error counts as still present.
        if (::kill(pid, 0) != 0) return errno == ESRCH;
        std::string stat;
        try {
            stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            // The process ended between the probe and the read, so its /proc entry disappeared.
            return true;
        }
        const auto state = stat.find(") ");
        // The state letter follows ") " in /proc/<pid>/stat. For example, "123 (sleep) S ..." is
        // not gone, while state 'Z' is a zombie that no longer runs.
        return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
    }

    Words launcher;
};

TEST_F(MisbehavingGetent, UnusableAnswersAreNoAccount) {
    const struct {
        const char* typed;
        const char* why;
    } cases[] = {
        {"~#old/x.json", "a commented-out account"},
        {"~hanging/x.json", "getent never answers"},
        {"~chatty/x.json", "getent never stops writing"},
    };
    // Each unusable answer must leave the tilde path as typed and let replay fail with status 1,
    // not hang.
    for (const auto& c : cases) {
        const RunResult result = runWithGetent({"replay", c.typed});
        EXPECT_EQ(result.status, 1) << c.why << "\n" << result.err;
        EXPECT_NE(result.err.find(std::string("Cannot open ") + c.typed + ":"), std::string::npos)
            << c.why << ": " << result.err;
    }
    // The hanging case must have run, or its pid file would be absent and the lifetime check below
    // would mean nothing.
    const pid_t hanging = getentPid();
    ASSERT_GT(hanging, 0) << "the hanging getent never ran";
    // The check polls every 10 ms for up to 30 s, giving the killed getent time to end after plr
    // returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone(hanging) && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
    EXPECT_TRUE(gone(hanging)) << "getent " << hanging << " outlived plr";
}

TEST_F(MisbehavingGetent, StartsWithoutTheStoppingRecordsSignalSetUp) {
    // The record runs under the same getent launcher, so resolving "~masked" at the stop runs the
    // masked script.
    BackgroundPlr record(home, {"record", "5", "--out", "~masked/x.json"}, {}, launcher);
    EXPECT_EQ(record.waitForLines(1).rfind("recording tab 5 -> ~masked/x.json\n", 0), 0u);
    record.sendSignal(SIGINT);
    const RunResult result = record.finish();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("~masked/x.json"), std::string::npos) << result.err;

    // One pair of lines per lookup; the last one is the stop's.
    const std::string signals = readFile(signalsFile());
    // At least two newlines means at least one lookup wrote its pair of mask lines.
    ASSERT_GE(std::count(signals.begin(), signals.end(), '\n'), 2) << signals;
    std::istringstream lines(signals);
    for (std::string line; std::getline(lines, line);) {
        // The text after the tab is a hexadecimal mask in which bit n-1 stands for signal n. For
        // example, "0000000000000002" sets bit 1, which is SIGINT.
        const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
        if (line.rfind("SigBlk:", 0) == 0) {
            // Nothing may be blocked at all. The ignored mask is checked only for the five signals
            // below.
            EXPECT_EQ(mask, 0u) << line;
        }
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
            EXPECT_EQ(mask >> (signal - 1) & 1u, 0u) << line << " holds signal " << signal;
    }
}

// /etc/passwd as the system's own lookup reads it: blank lines and lines beginning with "#" are
// no accounts. The fixture is mounted over /etc/passwd for plr alone, in a mount namespace.
TEST_F(ShippedBinary, CommentedOutAccountsInThePasswdFileAreSkipped) {
    // Bind-mounting a fixture over /etc/passwd and switching uid both require root. Without
    // --map-root-user, withMountedOver mounts in a plain mount namespace.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a passwd file for plr alone needs root";
    RunOptions quiet;
    if (runProgram("unshare", {"-m", "true"}, home, quiet).status != 0)
        GTEST_SKIP() << "no mount namespace for plr here";
    const CopyForOtherUsers reachablePlr;
    if (!reachablePlr.unreachable().empty()) GTEST_SKIP() << reachablePlr.unreachable();
    const fs::path passwd = home.root() / "passwd";
    // The commented-out line and bob share uid 5100, and the commented-out line comes first. A
    // reader that took it as an account would give uid 5100 the home /home/olduser.
    writeFile(passwd, "root:x:0:0:root:/root:/bin/sh\n"
                      "\n"
                      "#olduser:x:5100:5100::/home/olduser:/bin/sh\n"
                      "bob:x:5100:5100::/home/bob:/bin/sh\n");
    // Each command runs with the fixture mounted over /etc/passwd for that command alone, starting
    // in "/".
    const auto withPasswd = [&](Words command) {
        Words words = withMountedOver("/etc/passwd", passwd);
        words.insert(words.end(), command.begin(), command.end());
        RunOptions fromRoot;
        fromRoot.cwd = "/";
        return runWords(words, home, fromRoot);
    };
    const struct {
        Words command;
        std::string named;
    } cases[] = {
        {{"setpriv", "--reuid", "5100", "--regid", "5100", "--clear-groups", "env", "-u", "HOME", "-u",
          "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", reachablePlr.program(), "replay", "~/x.json"},
         "Cannot open /home/bob/x.json:"},
        {{PLR_BINARY, "replay", "~#olduser/x.json"}, "Cannot open ~#olduser/x.json:"},
    };
    // Case one runs as uid 5100 with no HOME, so "~" must come from bob's line. Case two must
    // leave "~#olduser" as typed.
    for (const auto& c : cases) {
        const RunResult result = withPasswd(c.command);
        EXPECT_EQ(result.status, 1) << c.named << "\n" << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    }
}

// After "--" every word is text of the command, wherever the "--" stands.
TEST_F(ShippedBinary, WordsAfterTheSeparatorArePositional) {
    // The single listed tab is 7 at a.example, so --match-url "*a.example*" resolves to tab 7.
    gateway.on("list_tabs", Reply::result(json::array({{{"tabId", 7}, {"url", "https://a.example/"}, {"title", "A"}}})));
    for (const char* method : {"type_tab", "key_tab", "navigate_tab"}) gateway.on(method, Reply::result(true));
    const struct {
        Words args;
        json params;
    } cases[] = {
        {{"type", "7", "--", "-hello"}, {{"tabId", 7}, {"text", "-hello"}}},
        {{"type", "--", "7", "-hello"}, {{"tabId", 7}, {"text", "-hello"}}},
        {{"type", "7", "--", "hello", "world"}, {{"tabId", 7}, {"text", "hello world"}}},
        {{"type", "7", "--", "--match-url", "-h"}, {{"tabId", 7}, {"text", "--match-url -h"}}},
        {{"type", "7", "a", "--", "-b"}, {{"tabId", 7}, {"text", "a -b"}}},
        {{"type", "7", "--match-url", "*a.example*", "--", "-v"}, {{"tabId", 7}, {"text", "7 -v"}}},
        {{"type", "--match-url", "*a.example*", "--", "-v"}, {{"tabId", 7}, {"text", "-v"}}},
        {{"key", "7", "--", "-"}, {{"tabId", 7}, {"key", "-"}}},
        {{"key", "7", "--modifiers", "shift", "--", "--"}, {{"tabId", 7}, {"key", "--"}, {"modifiers", {"shift"}}}},
        {{"navigate", "7", "--", "https://x/"}, {{"tabId", 7}, {"url", "https://x/"}}},
    };
    for (const auto& c : cases) {
        // Recording the request count first lets the assertion below prove that this run added a
        // request. back() is then its last request, for example type_tab after list_tabs.
        const auto before = gateway.requests().size();
        const RunResult result = run(c.args);
        std::string line;
        for (const auto& word : c.args) line += word + " ";
        EXPECT_EQ(result.status, 0) << line << "\n" << result.err;
        const auto requests = gateway.requests();
        ASSERT_GT(requests.size(), before) << line;
        EXPECT_EQ(requests.back()["params"], c.params) << line;
    }
}

TEST_F(ShippedBinary, AnOptionLikeWordIsNamedAsTyped) {
    for (const Words& args : {Words{"type", "7", "-hello"}, Words{"status", "-hv"}, Words{"-hello"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 64) << args.back();
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "Error: Unexpected argument '" + args.back() + "'");
    }
    EXPECT_TRUE(gateway.requests().empty());
}

// Each decimal is the double nearest to its text; rounding first to a longer type and then to a
// double can land one step away.
TEST_F(ShippedBinary, DecimalsAreTheNearestDouble) {
    gateway.on("click_tab", Reply::result(true));
    gateway.on("scroll_tab", Reply::result(true));
    // 9007199254740993 lies exactly halfway between the doubles 9007199254740992 and
    // 9007199254740994, so ties-to-even gives ...992. The extra .0001 tips it to ...994, but a
    // longer type holds ...993 exactly and then ties down to ...992. 1e-320 is subnormal.
    const std::pair<std::string, double> cases[] = {
        {"9007199254740993.0001", 9007199254740994.0},
        {"9007199254740993", 9007199254740992.0},
        {"0.1", 0.1},
        {"-800", -800.0},
        {"1e-320", 1e-320},
    };
    for (const auto& [text, nearest] : cases) {
        // The table must agree with strtod, so a wrong entry stops the test before plr is blamed.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), nearest) << text;
        // The same text goes through both click --x and scroll --dy. The values that reach the
        // gateway are compared exactly, with no tolerance.
        EXPECT_EQ(run({"click", "7", "--x", text, "--y", "1"}).status, 0) << text;
        EXPECT_EQ(gateway.requests().back()["params"]["x"].get<double>(), nearest) << text;
        EXPECT_EQ(run({"scroll", "7", "--dy", text}).status, 0) << text;
        EXPECT_EQ(gateway.requests().back()["params"]["deltaY"].get<double>(), nearest) << text;
    }
}

} // namespace
} // namespace plr::test
