// The child-process runner behind git: one pipe for both streams, trimmed text, failures.
#include "plr/Client/Errors.hpp"
#include "plr/Plugins/ProcessRunner.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <system_error>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr::test {
namespace {

std::string shell(const std::string& script) { return runProcess("/usr/bin/env", {"sh", "-c", script}); }

CLIError failureOf(const std::string& script) {
    try {
        shell(script);
    } catch (const CLIError& error) {
        return error;
    }
    ADD_FAILURE() << script << " did not fail";
    return CLIError::decodeError("");
}

TEST(ProcessRunner, ReturnsBothStreamsTrimmed) {
    EXPECT_EQ(shell("printf '  \\t word  \\n\\n'"), "word");
    EXPECT_EQ(shell("printf 'out1 '; printf 'err ' >&2; printf 'out2\\n'"), "out1 err out2");
    EXPECT_EQ(shell("true"), "");
    EXPECT_EQ(shell("printf 'inner\\n\\nlines\\n'"), "inner\n\nlines");
}

TEST(ProcessRunner, ArgumentsReachTheChildVerbatim) {
    const std::string tricky = "$(touch x) `y` ; * 'q' \"d\" \\ | > -- -n";
    EXPECT_EQ(runProcess("/usr/bin/env", {"printf", "%s|%s", tricky, "-rf"}), tricky + "|-rf");
    EXPECT_EQ(runProcess("/bin/echo", {"--", "-n"}), "-- -n");
}

TEST(ProcessRunner, InheritsTheEnvironment) {
    ScopedEnvironment env({{"PLR_PROCESS_PROBE", "seen here"}});
    EXPECT_EQ(shell("printf %s \"$PLR_PROCESS_PROBE\""), "seen here");
}

TEST(ProcessRunner, DrainsLargeOutputWhileTheChildRuns) {
    // Far more than a pipe holds, on both streams: a runner that waited first would hang.
    const std::string output = shell("head -c 1048576 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2");
    EXPECT_EQ(output.size(), 1048576u + 300000u);
    EXPECT_EQ(output.find_first_not_of('x'), 1048576u);
}

TEST(ProcessRunner, UnsuccessfulChildFailsWithItsOutput) {
    const CLIError failed = failureOf("echo ' word '; exit 1");
    EXPECT_EQ(failed.kind(), CLIError::Kind::ioError);
    EXPECT_EQ(failed.text(), "word");
    EXPECT_STREQ(failed.what(), "I/O error: word");

    EXPECT_EQ(failureOf("exit 3").text(), "");
    const CLIError killed = failureOf("printf 'before'; kill -9 $$");
    EXPECT_EQ(killed.kind(), CLIError::Kind::ioError);
    EXPECT_EQ(killed.text(), "before");
}

void ignoreSignal(int) {}

// The child runs in this process's group, so the terminal's keys and the shell's job control
// reach it as they reach plr; it starts with nothing blocked, and the runner leaves this process's signal handling and orphan adoption as
// they were. Handlers of the caller's own are set first, so that one set back to the default is
// told from one kept.
TEST(ProcessRunner, TheChildRunsInTheCallersGroupAndTheCallerIsLeftAsItWas) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};
    struct sigaction own{};
    own.sa_handler = ignoreSignal;
    sigemptyset(&own.sa_mask);
    struct sigaction before[std::size(signals)]{};
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &own, &before[i]);
    sigset_t blocked;
    sigset_t maskBefore;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, &maskBefore);
    int subreaperBefore = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaperBefore), 0);

    std::istringstream ids(shell("cut -d' ' -f5 /proc/$$/stat; grep '^SigBlk' /proc/$$/status | cut -f2"));
    pid_t group = 0;
    std::string blockedInChild;
    ASSERT_TRUE(ids >> group >> blockedInChild);
    EXPECT_EQ(group, ::getpgrp());
    EXPECT_EQ(blockedInChild, "0000000000000000");

    for (std::size_t i = 0; i < std::size(signals); ++i) {
        struct sigaction after{};
        ::sigaction(signals[i], &before[i], &after);
        EXPECT_EQ(after.sa_handler, &ignoreSignal) << "signal " << signals[i];
    }
    sigset_t maskAfter;
    ::sigprocmask(SIG_SETMASK, &maskBefore, &maskAfter);
    EXPECT_TRUE(sigismember(&maskAfter, SIGUSR1));
    int subreaperAfter = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaperAfter), 0);
    EXPECT_EQ(subreaperAfter, subreaperBefore);
}

// plr ignores SIGPIPE and SIGXFSZ for its own writes: git gets them at their defaults, while a
// signal that plr was started with ignored (nohup's SIGHUP) stays ignored for git too.
TEST(ProcessRunner, TheChildGetsTheSignalsThatPlrIgnoresForItselfAtTheirDefaults) {
    const int signals[] = {SIGPIPE, SIGXFSZ, SIGUSR2};
    struct sigaction ignored{};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    struct sigaction before[std::size(signals)]{};
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &ignored, &before[i]);
    const std::string line = shell("grep '^SigIgn' /proc/$$/status | cut -f2");
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &before[i], nullptr);

    const auto mask = std::stoull(line, nullptr, 16);
    EXPECT_EQ(mask >> (SIGPIPE - 1) & 1u, 0u) << line;
    EXPECT_EQ(mask >> (SIGXFSZ - 1) & 1u, 0u) << line;
    EXPECT_EQ(mask >> (SIGUSR2 - 1) & 1u, 1u) << line;
}

volatile std::sig_atomic_t exceptionsAtInterrupt = -1;
void noteExceptionsAtInterrupt(int) { exceptionsAtInterrupt = std::uncaught_exceptions(); }

// An interrupt held while the child ran comes again once the child is gone, not while the
// child's failure is on its way: a process ended by it then would leave that exception unfreed.
TEST(ProcessRunner, AHeldInterruptComesAgainWithNoExceptionOnItsWay) {
    struct sigaction note{};
    struct sigaction previous{};
    note.sa_handler = noteExceptionsAtInterrupt;
    sigemptyset(&note.sa_mask);
    ::sigaction(SIGINT, &note, &previous);
    EXPECT_THROW(shell("kill -INT $PPID; sleep 600"), CLIError);
    ::sigaction(SIGINT, &previous, nullptr);
    EXPECT_EQ(exceptionsAtInterrupt, 0);
}

volatile std::sig_atomic_t terminated = 0;
void noteTermination(int) { terminated = 1; }

// An interrupt reaches what the child left behind too: the process that it started and this
// process adopted gets the same signal (and cleans up on it), not SIGKILL at once; a child that
// this process had before is not the child's, and is neither signalled nor reaped.
TEST(ProcessRunner, AnInterruptReachesWhatTheChildLeftBehindAndNoEarlierChild) {
    const TempHome home;
    const pid_t earlier = ::fork();
    ASSERT_GE(earlier, 0);
    if (earlier == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string cleaned = (home.root() / "cleaned").string();
    const std::string ready = (home.root() / "ready").string();
    const std::string pidFile = (home.root() / "left").string();
    struct sigaction note{};
    struct sigaction previous{};
    note.sa_handler = noteTermination;
    sigemptyset(&note.sa_mask);
    ::sigaction(SIGTERM, &note, &previous);
    // The helper notes SIGTERM and ends; the child ends by it at once.
    EXPECT_THROW(shell("sh -c 'trap \"echo TERM > " + cleaned + "; exit 0\" TERM; touch " + ready +
                       "; while :; do sleep 0.05; done' > /dev/null 2>&1 & echo $! > " + pidFile +
                       "; until [ -e " + ready + " ]; do sleep 0.01; done; kill -TERM $PPID; sleep 600"),
                 CLIError);
    ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(std::filesystem::exists(cleaned) ? readFile(cleaned) : "", "TERM\n");
    const pid_t left = std::stoi(readFile(pidFile));
    EXPECT_EQ(::waitpid(left, nullptr, WNOHANG), -1) << "what the child left behind was not reaped";
    EXPECT_EQ(::waitpid(earlier, nullptr, WNOHANG), 0) << "the earlier child was ended";
    ::kill(earlier, SIGKILL);
    EXPECT_EQ(::waitpid(earlier, nullptr, 0), earlier);
}

TEST(ProcessRunner, OutputThatIsNotUTF8IsEmpty) {
    EXPECT_EQ(shell("printf 'ok \\377 ok'"), "");
    EXPECT_EQ(failureOf("printf '\\303'; exit 2").text(), "");
    EXPECT_EQ(shell("printf '日本語\\n'"), "日本語");
}

TEST(ProcessRunner, LaunchFailureIsTheSystemError) {
    try {
        runProcess("/nonexistent/program", {"x"});
        ADD_FAILURE() << "started a missing program";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/program"), std::string::npos) << error.what();
    }
}

TEST(ProcessRunner, TrimsUnicodeSpacesAndLineBreaksOnly) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\u3000\u00A0 x \u2028\u2029\u0085\r\n\v\f", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is no white space
        {" a b ", "a b"},
        {"\n\t ", ""},
        {"", ""},
        {"é ", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmedText(c.text), c.expected) << c.text;
}

} // namespace
} // namespace plr::test
