/*
 * Tests for the recording journal (`appendRecordedStep`) and the state directory
 * (`plrStateDirectory`). The state directory is `$HOME/.plr`, resolved to an absolute path and
 * created with its parents. On every call the journal rereads `recording.json` in that directory.
 * When the state's integer `tabId` equals the step's `tabId` and its `logPath` is a string, the
 * journal appends the step as one compact JSON line without its top-level `tabId`. In every other
 * case it returns without writing, printing or throwing. Each test runs in a fresh temporary home
 * through the `RecordedStepTest` fixture, and one test forks processes that append at the same
 * moment.
 */
#include "plr/Inspection/RecordedStep.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using Variables = std::map<std::string, std::string>;

// A line written to the log before the step under test, so the expected text shows that the
// journal appends rather than truncates.
constexpr const char* kEarlierLine = "{\"op\":\"earlier\"}\n";

// A fresh home with no PLR_DISABLE_RECORDING inherited from the developer's shell.
class RecordedStepTest : public ::testing::Test {
protected:
    // The journal finds the state file by this fixed name inside the state directory.
    fs::path statePath() const { return home.stateDir() / "recording.json"; }
    // Only a log path that tests write into the state. The journal uses whatever `logPath` the
    // state names, not this file name.
    fs::path logPath() const { return home.stateDir() / "recording-1.jsonl"; }

    void writeState(const JSON& state) const { writeFile(statePath(), state.dump()); }
    // Writes a state that records `tab` as a JSON integer and the log as a JSON string, which is
    // the only shape that journals.
    void recordTab(std::int64_t tab, const fs::path& log) const {
        writeState({{"tabId", tab}, {"logPath", log.string()}});
    }

    test::TempHome home;
    // Declared after `home`, so it is built from `home.environment()` once `home` exists, and it
    // is destroyed before `home`.
    test::ScopedEnvironment env{home.environment(), {"PLR_DISABLE_RECORDING"}};
};

// The line expected for this step is `{"op":"click","selector":"#go"}`, because the journal
// removes `tabId` and the remaining keys appear in sorted order.
JSON clickStep(std::int64_t tab) { return {{"op", "click"}, {"tabId", tab}, {"selector", "#go"}}; }

TEST_F(RecordedStepTest, StateDirectoryIsDotPlrInHomeCreatedWithParents) {
    // This home is two levels below a directory that does not exist, so the call must create
    // parents as well as `.plr`.
    const fs::path nestedHome = home.root() / "a" / "b";
    test::ScopedEnvironment otherHome(Variables{{"HOME", nestedHome.string()}});

    const fs::path dir = plrStateDirectory();

    EXPECT_EQ(dir, nestedHome / ".plr");
    EXPECT_TRUE(fs::is_directory(dir));
    // A second call finds the directory already there and must return the same path instead of
    // failing.
    EXPECT_EQ(plrStateDirectory(), dir) << "an existing directory is not an error";
}

TEST_F(RecordedStepTest, StateDirectoryIsAbsoluteEvenForARelativeHome) {
    // A recording's log path is read by processes started elsewhere, so it must not depend on
    // the directory the recorder was started in.
    test::ScopedEnvironment relativeHome(Variables{{"HOME", "relhome"}});
    const fs::path startDirectory = fs::current_path();
    // Moves the working directory so that the relative `HOME` resolves against `home.root()`. It
    // is restored before the checks so that later tests start from the original directory.
    fs::current_path(home.root());

    const fs::path dir = plrStateDirectory();
    fs::current_path(startDirectory);

    EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_EQ(dir, home.root() / "relhome" / ".plr");
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(RecordedStepTest, StateDirectoryBlockedByAFileThrowsButTheJournalStaysSilent) {
    // A regular file sits where `.plr` should be. The state directory call reports this as a
    // `filesystem_error`, but the journal swallows it and leaves the file untouched.
    writeFile(home.stateDir(), "not a directory");

    EXPECT_THROW(plrStateDirectory(), fs::filesystem_error);
    EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
    EXPECT_EQ(readFile(home.stateDir()), "not a directory");
}

TEST_F(RecordedStepTest, JournalCreatesStateDirectoryEvenWithoutARecording) {
    // No state file exists, yet the journal still creates the state directory. It writes nothing
    // inside it, because there is no recording to append to.
    ASSERT_FALSE(fs::exists(home.stateDir()));

    appendRecordedStep(clickStep(5));

    ASSERT_TRUE(fs::is_directory(home.stateDir()));
    EXPECT_TRUE(fs::is_empty(home.stateDir())) << "nothing but the directory is written";
}

TEST_F(RecordedStepTest, DisabledJournalDoesNotEvenCreateStateDirectory) {
    // With recording disabled, the journal stops before it even creates the directory.
    test::ScopedEnvironment disabled(Variables{{"PLR_DISABLE_RECORDING", "1"}});

    appendRecordedStep(clickStep(5));

    EXPECT_FALSE(fs::exists(home.stateDir()));
}

// Each case starts from a recording whose log already holds one line.
struct JournalCase {
    // Used as the test name suffix, so it must be a valid identifier.
    std::string name;
    std::optional<std::string> disable;  // PLR_DISABLE_RECORDING, unset when absent
    // Only the first `LOG` is replaced, with the path dumped as a JSON string so that it is quoted
    // and escaped. Each template holds at most one.
    std::optional<std::string> state;    // recording.json; "LOG" stands for the quoted log path
    JSON step;
    // Whether the click line is expected after the earlier line. Every case that sets this uses
    // `clickStep(5)`.
    bool journals;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const JournalCase& c) { return out << c.name; }

// A scroll step whose `dy` is a NaN double. The table expects such a step to produce no line.
JSON nanScroll() {
    return {{"op", "scroll"}, {"tabId", 5}, {"dx", 0}, {"dy", std::numeric_limits<double>::quiet_NaN()}};
}

const std::string kRecordTab5 = R"({"tabId":5,"logPath":LOG})";

// Only the exact text `"1"` disables recording; `"true"`, `"01"` and the empty string do not. The
// state must be a JSON object with an integer `tabId` and a string `logPath`, and the step must be
// an object with an integer `tabId` equal to it. The ids 9007199254740993 and 9007199254740992
// both become 2^53 as doubles, so the pair only differs when compared as integers. A step holding
// NaN or bytes that are not UTF-8 must be dropped without an exception escaping.
const JournalCase kJournalCases[] = {
    {"Recorded", std::nullopt, kRecordTab5, clickStep(5), true},
    {"DisabledByOne", "1", kRecordTab5, clickStep(5), false},
    {"NotDisabledByTrue", "true", kRecordTab5, clickStep(5), true},
    {"NotDisabledByZeroOne", "01", kRecordTab5, clickStep(5), true},
    {"NotDisabledByEmpty", "", kRecordTab5, clickStep(5), true},
    {"NoStateFile", std::nullopt, std::nullopt, clickStep(5), false},
    {"StateNotJSON", std::nullopt, R"({"tabId":5,"logPath":LOG)", clickStep(5), false},
    {"StateEmpty", std::nullopt, "", clickStep(5), false},
    {"StateArray", std::nullopt, R"([{"tabId":5,"logPath":LOG}])", clickStep(5), false},
    {"StateTabIsText", std::nullopt, R"({"tabId":"5","logPath":LOG})", clickStep(5), false},
    {"StateTabIsFraction", std::nullopt, R"({"tabId":5.5,"logPath":LOG})", clickStep(5), false},
    {"StateTabIsBool", std::nullopt, R"({"tabId":true,"logPath":LOG})", clickStep(5), false},
    {"StateTabMissing", std::nullopt, R"({"logPath":LOG})", clickStep(5), false},
    {"StepTabIsText", std::nullopt, kRecordTab5, {{"op", "click"}, {"tabId", "5"}}, false},
    {"StepTabMissing", std::nullopt, kRecordTab5, {{"op", "click"}}, false},
    {"StepNotAnObject", std::nullopt, kRecordTab5, JSON::array({5}), false},
    {"OtherTab", std::nullopt, kRecordTab5, clickStep(6), false},
    // Equal as doubles, different as integers: ids must not be compared through a double.
    {"TabsDifferBeyondDoublePrecision", std::nullopt, R"({"tabId":9007199254740993,"logPath":LOG})",
     clickStep(9007199254740992), false},
    {"LogPathMissing", std::nullopt, R"({"tabId":5})", clickStep(5), false},
    {"LogPathIsNumber", std::nullopt, R"({"tabId":5,"logPath":7})", clickStep(5), false},
    {"LogPathIsNull", std::nullopt, R"({"tabId":5,"logPath":null})", clickStep(5), false},
    {"StepHasNaN", std::nullopt, kRecordTab5, nanScroll(), false},
    {"StepHasInvalidUTF8", std::nullopt, kRecordTab5,
     {{"op", "type"}, {"tabId", 5}, {"text", std::string("\xff\xfe")}}, false},
};

// Joins the fixture (fresh home, environment) with a `JournalCase` parameter.
class RecordedStepJournalCase : public RecordedStepTest,
                                public ::testing::WithParamInterface<JournalCase> {};

TEST_P(RecordedStepJournalCase, AppendsOnlyForTheRecordedTabAndOtherwiseStopsSilently) {
    const JournalCase& c = GetParam();
    std::optional<test::ScopedEnvironment> disabled;
    // The optional keeps the override alive until the end of the test. Cases without a value leave
    // the variable unset, as the fixture left it.
    if (c.disable) disabled.emplace(Variables{{"PLR_DISABLE_RECORDING", *c.disable}});

    // Written before the state, so every case starts with one line in the log whether or not a
    // state file follows.
    writeFile(logPath(), kEarlierLine);
    if (c.state) {
        std::string text = *c.state;
        if (const auto at = text.find("LOG"); at != std::string::npos) {
            // For example `{"tabId":5,"logPath":LOG}` becomes
            // `{"tabId":5,"logPath":"<home>/.plr/recording-1.jsonl"}`.
            text.replace(at, 3, JSON(logPath().string()).dump());
        }
        writeFile(statePath(), text);
    }

    // Both streams are captured so that the journal is shown to stay silent, not merely to avoid
    // throwing.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(appendRecordedStep(c.step));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::string expected =
        std::string(kEarlierLine) + (c.journals ? "{\"op\":\"click\",\"selector\":\"#go\"}\n" : "");
    EXPECT_EQ(readFile(logPath()), expected);
}

// The lambda names each instance after its case, so a failure reads as
// `RecordedStep/RecordedStepJournalCase.…/OtherTab`.
INSTANTIATE_TEST_SUITE_P(RecordedStep, RecordedStepJournalCase, ::testing::ValuesIn(kJournalCases),
                         [](const auto& info) { return info.param.name; });

// The expected lines show the journal's formatting: keys sorted, `/` written as `\/`, quotes
// escaped, non-ASCII text kept as it is. Only the step's own top-level `tabId` is removed.
TEST_F(RecordedStepTest, LineIsTheCompactStepWithoutItsTopLevelTabId) {
    const std::pair<JSON, std::string> cases[] = {
        {{{"op", "navigate"}, {"tabId", 5}, {"url", "https://a.example/x"}},
         R"({"op":"navigate","url":"https:\/\/a.example\/x"})"},
        // Only the step's own "tabId" goes; a nested one is the command's value.
        {{{"op", "screenshot"}, {"tabId", 5}, {"out", "~/s.png"}, {"clip", {{"tabId", 5}, {"width", 10}}}},
         R"({"clip":{"tabId":5,"width":10},"op":"screenshot","out":"~\/s.png"})"},
        {{{"op", "type"}, {"tabId", 5}, {"text", "日本 \"q\""}}, R"({"op":"type","text":"日本 \"q\""})"},
    };
    // The state is written first and the log seeded after it. Each step then adds exactly one line
    // in call order, which the loop mirrors in `expected`.
    recordTab(5, logPath());
    writeFile(logPath(), kEarlierLine);

    std::string expected = kEarlierLine;
    for (const auto& [step, line] : cases) {
        appendRecordedStep(step);
        expected += line + "\n";
    }

    EXPECT_EQ(readFile(logPath()), expected);
}

TEST_F(RecordedStepTest, LineBreaksInValuesStayInsideTheirLine) {
    recordTab(5, logPath());
    const JSON step = {{"op", "type"}, {"tabId", 5}, {"text", "one\ntwo\r\n"}};

    appendRecordedStep(step);

    const std::string log = readFile(logPath());
    ASSERT_FALSE(log.empty());
    // The raw line breaks inside the value must be escaped, so the only newline in the file is the
    // terminator of the one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    // Parsing the whole file as a single document shows that the escaped text round-trips and that
    // `tabId` is gone.
    EXPECT_EQ(JSON::parse(log), (JSON{{"op", "type"}, {"text", "one\ntwo\r\n"}}));
}

TEST_F(RecordedStepTest, MissingLogIsCreatedAndThenHoldsOnlyTheNewLine) {
    recordTab(5, logPath());
    // The log did not exist, so the journal creates it and it holds only this line.
    appendRecordedStep(clickStep(5));
    ASSERT_EQ(readFile(logPath()), "{\"op\":\"click\",\"selector\":\"#go\"}\n");

    // Removing the log between calls shows that the journal recreates it on each append instead of
    // holding it open.
    fs::remove(logPath());
    appendRecordedStep({{"op", "wait"}, {"tabId", 5}, {"ms", 250}});

    EXPECT_EQ(readFile(logPath()), "{\"ms\":250,\"op\":\"wait\"}\n");
}

// The state changes between calls and the journal must follow each change. A tab-5 step is dropped
// once the recording names tab 6, a tab-6 step goes to the second log, and nothing is written once
// the state file is gone.
TEST_F(RecordedStepTest, StateFileIsReadAgainOnEveryCall) {
    const fs::path secondLog = home.stateDir() / "recording-2.jsonl";
    recordTab(5, logPath());
    appendRecordedStep(clickStep(5));

    recordTab(6, secondLog);
    appendRecordedStep(clickStep(5));
    appendRecordedStep({{"op", "key"}, {"tabId", 6}, {"key", "Enter"}});

    fs::remove(statePath());
    appendRecordedStep({{"op", "key"}, {"tabId", 6}, {"key", "Tab"}});

    EXPECT_EQ(readFile(logPath()), "{\"op\":\"click\",\"selector\":\"#go\"}\n");
    EXPECT_EQ(readFile(secondLog), "{\"key\":\"Enter\",\"op\":\"key\"}\n");
}

// Each scoped block sets up one unusable path. In every case the journal must return without
// throwing, and where it is checked, without creating or writing anything.
TEST_F(RecordedStepTest, UnusableFilesEndTheJournalSilently) {
    fs::create_directories(home.stateDir());
    {
        SCOPED_TRACE("state file is a directory");
        fs::create_directories(statePath());
        EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
        fs::remove(statePath());
    }
    {
        SCOPED_TRACE("log's directory is missing");
        const fs::path log = home.stateDir() / "gone" / "recording.jsonl";
        recordTab(5, log);
        EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
        // The journal must not create the log's missing parent directory.
        EXPECT_FALSE(fs::exists(log.parent_path()));
    }
    {
        SCOPED_TRACE("log is a directory");
        const fs::path log = home.stateDir() / "logdir";
        fs::create_directories(log);
        recordTab(5, log);
        EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
        EXPECT_TRUE(fs::is_empty(log));
    }
    {
        // No process has the FIFO open for reading, so the call must still return instead of
        // waiting for a reader.
        SCOPED_TRACE("log is a FIFO nobody reads");
        const fs::path log = home.stateDir() / "fifo.jsonl";
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        recordTab(5, log);
        EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
        fs::remove(log);
    }
    {
        // No process holds this FIFO open for writing, so reading the state must not block the
        // call.
        SCOPED_TRACE("state file is a FIFO nobody writes");
        fs::remove(statePath());
        ASSERT_EQ(::mkfifo(statePath().c_str(), 0600), 0);
        EXPECT_NO_THROW(appendRecordedStep(clickStep(5)));
        fs::remove(statePath());
    }
}

// The whole state file is the JSON text: a NUL byte anywhere makes it unusable, and a state
// file that never ends (a link to an endless device) is not read to its end.
TEST_F(RecordedStepTest, AStateFileWithANulByteOrWithoutEndJournalsNothing) {
    fs::create_directories(home.stateDir());
    const std::string state = JSON({{"tabId", 5}, {"logPath", logPath().string()}}).dump();
    // Three placements of a NUL byte: after the JSON, after the JSON with more bytes following it,
    // and before the JSON. None of them may journal.
    for (const std::string& text : {state + std::string("\0", 1), state + std::string("\0garbage", 8),
                                    std::string("\0", 1) + state}) {
        writeFile(statePath(), text);
        appendRecordedStep(clickStep(5));
        // The size is printed because the text contains a NUL and would not print in full.
        EXPECT_FALSE(fs::exists(logPath())) << text.size();
    }
    fs::remove(statePath());
    // A state that links to `/dev/zero` has no end. The journal must give up on it and return
    // without writing.
    fs::create_symlink("/dev/zero", statePath());
    appendRecordedStep(clickStep(5));
    EXPECT_FALSE(fs::exists(logPath()));

    fs::remove(statePath());
    writeFile(statePath(), state);  // the same state without the NUL does journal
    appendRecordedStep(clickStep(5));
    EXPECT_EQ(readFile(logPath()), "{\"op\":\"click\",\"selector\":\"#go\"}\n");
}

// Lines from many processes appending at once must land whole: no lock is taken, so this relies
// on one O_APPEND write per line.
TEST_F(RecordedStepTest, ConcurrentProcessesLeaveEveryLineWhole) {
    // 16 processes × 500 lines = 8000 lines expected, each over 300 bytes long.
    constexpr int kProcesses = 16;
    constexpr int kLinesEach = 500;
    recordTab(5, logPath());

    // Children wait on this pipe so that they all start appending together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    // Flushes stdio before forking, so that buffered output is not written a second time by each
    // child.
    std::fflush(nullptr);

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        // The child closes its write end and blocks in `read` until the parent closes the last
        // write end. `read` then returns 0 for end of file, and it is retried only when a signal
        // interrupts it. `_exit` ends the child without running the parent's test teardown or
        // `atexit` handlers.
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            // Long enough that a torn write would show.
            const std::string padding(300, static_cast<char>('a' + p));
            for (int i = 0; i < kLinesEach; ++i) {
                appendRecordedStep(
                    {{"op", "fill"}, {"tabId", 5}, {"proc", p}, {"index", i}, {"value", padding}});
            }
            ::_exit(0);
        }
        // Checked after the child branch, so a failed fork (-1) stops the parent before the gate
        // opens.
        ASSERT_GT(pid, 0) << "fork failed";
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // releases every child at once

    for (const pid_t pid : children) {
        int status = 0;
        // Reaps every child and requires a clean exit 0. A child that crashed or hung would show
        // here.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    const std::string log = readFile(logPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');

    std::set<std::pair<int, int>> seen;
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Parsed without exceptions, so a torn or merged line fails the `is_object` check with its
        // text, instead of aborting the loop.
        const JSON entry = JSON::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << "torn line " << count << ": " << line.substr(0, 80);
        ASSERT_FALSE(entry.contains("tabId"));
        const int p = entry.at("proc").get<int>();
        const int i = entry.at("index").get<int>();
        ASSERT_TRUE(p >= 0 && p < kProcesses && i >= 0 && i < kLinesEach) << line.substr(0, 80);
        EXPECT_EQ(entry.at("value"), std::string(300, static_cast<char>('a' + p)));
        // Each (process, index) pair may appear only once. Together with the count of 8000, this
        // shows that no line was lost, duplicated or split.
        EXPECT_TRUE(seen.emplace(p, i).second) << "duplicate line " << p << "/" << i;
    }
    EXPECT_EQ(count, kProcesses * kLinesEach);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLinesEach));
}

} // namespace
} // namespace plr
