// record as a user runs it: started in the background, stopped by a signal.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::regex timestampForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
const std::regex logNameForm(R"(recording-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.jsonl)");

const json twoTabs = json::array({
    {{"tabId", 11}, {"url", "https://a.example/x"}, {"title", "Alpha"}},
    {{"tabId", 22}, {"url", "https://b.example/"}, {"title", "Beta"}},
});

const std::string alreadyRunning = "{\n  \"error\" : \"recording_already_running\",\n  \"message\" : \"A recording "
                                   "session already exists. Stop it or re-run with --force.\"\n}\n";

std::string startLines(std::int64_t tab, const std::string& out) {
    return "recording tab " + std::to_string(tab) + " -> " + out +
           "\nRun PLR commands in another terminal/agent. Press Ctrl+C here to stop.\n";
}

void appendText(const fs::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::app | std::ios::binary);
    stream << text;
}

// Waits until `signal`, sent to the process `pid`, is no longer pending there: taken (or the
// process gone). False when it is still pending after half a minute.
bool signalTaken(pid_t pid, int signal) {
    const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
    const auto pending = [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
                if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
        return false;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); pending();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RecordTest : public ::testing::Test {
protected:
    fs::path statePath() const { return home.stateDir() / "recording.json"; }
    json state() const { return json::parse(readFile(statePath())); }
    fs::path flowPath() const { return home.root() / "flow.json"; }
    std::set<fs::path> stateDirEntries() const {
        return {fs::directory_iterator(home.stateDir()), fs::directory_iterator()};
    }

    // Starts record and returns once it has announced the recording.
    std::unique_ptr<BackgroundPlr> startRecord(const std::vector<std::string>& args, std::int64_t tab,
                                               const std::string& shownOut) {
        std::vector<std::string> words{"record"};
        words.insert(words.end(), args.begin(), args.end());
        auto record = std::make_unique<BackgroundPlr>(home, words);
        EXPECT_EQ(record->waitForLines(2), startLines(tab, shownOut));
        return record;
    }

    // A FIFO at `path` with a reader that has not read yet (non-blocking; closed by the caller).
    static int fifoWithIdleReader(const fs::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        return reader;
    }
    // `count` fill steps of log lines with `size` bytes of value each.
    static std::string fillSteps(int count, std::size_t size) {
        std::string steps;
        for (int i = 0; i < count; ++i) steps += "{\"op\":\"fill\",\"value\":\"" + std::string(size, 'v') + "\"}\n";
        return steps;
    }

    // What a reader taking 4 KiB every `pace` gets from the FIFO `reader` (non-blocking) until
    // its writer closes its end, within two minutes; `onTaken` runs after every read that took some.
    static std::string readAtPace(int reader, std::chrono::milliseconds pace, const std::function<void()>& onTaken = [] {}) {
        std::string taken;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (char buffer[4096]; std::chrono::steady_clock::now() < deadline;) {
            pollfd ready{reader, POLLIN, 0};
            ::poll(&ready, 1, 1000);
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                taken.append(buffer, static_cast<std::size_t>(n));
                onTaken();
                std::this_thread::sleep_for(pace);  // the reader's pace
            } else if (n == 0 && !taken.empty()) {
                break;  // the writer closed its end
            } else if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no writer yet
            } else if (errno != EAGAIN && errno != EINTR) {
                ADD_FAILURE() << "reading the FIFO: " << std::strerror(errno);
                break;
            }
        }
        return taken;
    }

    // A stop that could not write the flow to the FIFO at `fifo`: reported with `reason`, the
    // recording kept as it was started. Then clears the recording and the FIFO for the next case.
    void expectFailedStopToFifo(const RunResult& result, const fs::path& fifo, const std::string& reason,
                                const json& started, const std::string& steps) {
        const fs::path log = started["logPath"].get<std::string>();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: Cannot write " + fifo.string() + ": " + reason + " (the steps are kept in " +
                                  log.string() + ")\n");
        EXPECT_EQ(state(), started);
        EXPECT_EQ(readFile(log), steps);
        fs::remove(statePath());  // what a failed stop keeps would refuse the next case
        fs::remove(log);
        fs::remove(fifo);
    }

    TempHome home;
    FakeGateway gateway{home.socketPath()};
};

TEST_F(RecordTest, StartWritesStateAndEmptyLogAndAStopSignalWritesTheFlow) {
    for (const int stopSignal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(stopSignal);
        auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());

        const json started = state();
        EXPECT_EQ(started.size(), 6u) << started.dump();
        EXPECT_EQ(started["tabId"], 5);
        EXPECT_EQ(started["out"], flowPath().string());
        EXPECT_EQ(started["name"], "flow");
        EXPECT_TRUE(std::regex_match(started["startedAt"].get<std::string>(), timestampForm));
        EXPECT_EQ(started["match"], json({{"tabId", 5}}));
        const fs::path log = started["logPath"].get<std::string>();
        EXPECT_EQ(log.parent_path(), home.stateDir());
        EXPECT_TRUE(std::regex_match(log.filename().string(), logNameForm)) << log;
        EXPECT_EQ(readFile(log), "");
        // Pretty-printed with sorted keys and escaped slashes.
        const std::string stateText = readFile(statePath());
        EXPECT_EQ(stateText.rfind("{\n  \"logPath\" : \"\\/", 0), 0u) << stateText;
        EXPECT_LT(stateText.find("\"match\" : {"), stateText.find("\"name\" : "));

        // What the journal of other processes appends, a blank line among it.
        appendText(log, "{\"op\":\"click\",\"selector\":\"#go\"}\n\n{\"op\":\"navigate\",\"url\":\"https:\\/\\/x\"}\n");
        record->sendSignal(stopSignal);
        const RunResult result = record->finish();

        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, startLines(5, flowPath().string()));
        EXPECT_EQ(result.err, "");
        const json flow = json::parse(readFile(flowPath()));
        json expected = started;
        expected.erase("logPath");
        expected["steps"] = json::parse(R"([{"op":"click","selector":"#go"},{"op":"navigate","url":"https://x"}])");
        ASSERT_TRUE(flow.contains("finishedAt"));
        EXPECT_TRUE(std::regex_match(flow["finishedAt"].get<std::string>(), timestampForm));
        expected["finishedAt"] = flow["finishedAt"];
        EXPECT_EQ(flow, expected);
        EXPECT_EQ(readFile(flowPath()).rfind("{\n  \"finishedAt\" : ", 0), 0u);
        EXPECT_FALSE(fs::exists(statePath()));
        EXPECT_FALSE(fs::exists(log));
    }
    EXPECT_EQ(gateway.requests().size(), 0u) << "a typed tab id needs no gateway";
}

// A second Ctrl+C while the first one's stop writes the flow changes nothing. It is sent once
// the first has been taken: two that wait together are one.
TEST_F(RecordTest, DoubleInterruptWritesTheFlowOnceAndEndsCleanly) {
    auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    const fs::path log = state()["logPath"].get<std::string>();
    appendText(log, fillSteps(2000, 100));  // a stop long enough for the second to come during it
    record->sendSignal(SIGINT);
    ASSERT_TRUE(signalTaken(record->pid(), SIGINT)) << "the first SIGINT is still pending";
    record->sendSignal(SIGINT);
    const RunResult result = record->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, startLines(5, flowPath().string()));
    EXPECT_EQ(result.err, "");
    const json steps = json::parse(readFile(flowPath()))["steps"];
    EXPECT_EQ(steps.size(), 2000u);
    EXPECT_EQ(steps[0], json({{"op", "fill"}, {"value", std::string(100, 'v')}}));
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(RecordTest, StateMembersFromTheSelectionAsTyped) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    struct Case {
        std::vector<std::string> args;
        std::int64_t tab;
        json match;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{"--match-url", "*b.example*", "--first"}, 22, {{"tabId", 22}, {"url", "*b.example*"}, {"first", true}}, "flow"},
        {{"--match-title", "alpha", "--name", ""}, 11, {{"tabId", 11}, {"title", "alpha"}}, ""},
        {{"t2", "--name", "checkout"}, 22, {{"tabId", 22}}, "checkout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", flowPath().string()});
        auto record = startRecord(args, c.tab, flowPath().string());
        EXPECT_EQ(state()["match"], c.match);
        EXPECT_EQ(state()["name"], c.name);
        record->sendSignal(SIGINT);
        EXPECT_EQ(record->finish().status, 0);
        EXPECT_EQ(json::parse(readFile(flowPath()))["match"], c.match);
    }
}

TEST_F(RecordTest, OutKeepsItsTextWithTheHomeExpanded) {
    fs::create_directories(home.home() / "flows");
    auto record = startRecord({"7", "--out", "~/flows/login.flow.json"}, 7, (home.home() / "flows/login.flow.json").string());
    EXPECT_EQ(state()["out"], (home.home() / "flows/login.flow.json").string());
    EXPECT_EQ(state()["name"], "login.flow");
    record->sendSignal(SIGINT);
    EXPECT_EQ(record->finish().status, 0);
    EXPECT_TRUE(fs::exists(home.home() / "flows/login.flow.json"));

    // A relative out stays relative, resolved against the working directory.
    auto relative = startRecord({"7", "--out", "rel.json"}, 7, "rel.json");
    EXPECT_EQ(state()["out"], "rel.json");
    relative->sendSignal(SIGINT);
    EXPECT_EQ(relative->finish().status, 0);
    EXPECT_TRUE(fs::exists(home.root() / "rel.json"));
}

TEST_F(RecordTest, AnExistingStateNeedsForceAndTheTabIsResolvedFirst) {
    const std::string staleState = R"({"tabId":3,"logPath":"/nowhere/old.jsonl"})";
    writeFile(statePath(), staleState);

    const RunResult refused = runPlr(home, {"record", "5", "--out", flowPath().string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, alreadyRunning);
    EXPECT_EQ(readFile(statePath()), staleState);

    gateway.on("list_tabs", Reply::result(twoTabs));
    const RunResult badTab = runPlr(home, {"record", "t9", "--out", flowPath().string()});
    EXPECT_EQ(badTab.status, 1);
    EXPECT_EQ(json::parse(badTab.err)["error"], "tab_ref_not_found");
    EXPECT_EQ(readFile(statePath()), staleState);

    // Anything at the path counts, a directory too.
    fs::remove(statePath());
    fs::create_directory(statePath());
    EXPECT_EQ(json::parse(runPlr(home, {"record", "5", "--out", "f.json"}).err)["error"], "recording_already_running");
    fs::remove(statePath());
    EXPECT_EQ(fs::directory_iterator(home.stateDir()) == fs::directory_iterator(), true);
}

TEST_F(RecordTest, ForceReplacesAStaleRecordingAndLeavesItsLog) {
    // A recorder killed outright leaves its state file and log behind.
    auto killed = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    const fs::path oldLog = state()["logPath"].get<std::string>();
    appendText(oldLog, "{\"op\":\"type\",\"text\":\"old\"}\n");
    killed->sendSignal(SIGKILL);
    EXPECT_EQ(killed->finish().status, 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(statePath()));

    EXPECT_EQ(json::parse(runPlr(home, {"record", "5", "--out", flowPath().string()}).err)["error"],
              "recording_already_running");

    auto record = startRecord({"6", "--out", flowPath().string(), "--force"}, 6, flowPath().string());
    const fs::path newLog = state()["logPath"].get<std::string>();
    EXPECT_NE(newLog, oldLog);
    EXPECT_EQ(state()["tabId"], 6);
    record->sendSignal(SIGINT);
    EXPECT_EQ(record->finish().status, 0);
    EXPECT_EQ(json::parse(readFile(flowPath()))["steps"], json::array());
    EXPECT_EQ(readFile(oldLog), "{\"op\":\"type\",\"text\":\"old\"}\n") << "the stale log is not this recording's";
    EXPECT_FALSE(fs::exists(statePath()));
}

// Whatever fails the stop, the message says where the steps are kept.
TEST_F(RecordTest, AFailedStopReportsAndKeepsStateAndLog) {
    enum class Out { file, missingFolder, fifoWithoutReader };
    struct Case {
        std::string logText;
        Out out;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"{\"op\":\"click\"}\n[1,2]\n", Out::file, "Error: Decode error: invalid recorded step ("},
        {"{\"op\":\"click\"}\n{\"op\":\n", Out::file, "Error: The recording log "},
        {"{\"op\":\"click\"}\n", Out::missingFolder, "Error: Cannot write "},
        {"{\"op\":\"click\"}\n", Out::fifoWithoutReader, "Error: Cannot write "},
        {std::string("{\"op\":\"click\"}\0[1]\n", 19), Out::file, "Error: The recording log "},
        // A step cut inside a character (a full disk), then one more appended: not UTF-8.
        {"{\"op\":\"type\",\"text\":\"\xe6\x97{\"op\":\"click\"}\n", Out::file, "Error: The recording log "},
        {"{\"op\":\"click\"}\n{\"op\":\"type\",\"text\":\"\xff\"}\n", Out::file, "Error: The recording log "},
    };
    const fs::path fifo = home.root() / "flow.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logText);
        const fs::path out = c.out == Out::missingFolder       ? home.root() / "missing" / "flow.json"
                             : c.out == Out::fifoWithoutReader ? fifo
                                                               : flowPath();
        auto record = startRecord({"5", "--out", out.string()}, 5, out.string());
        const json started = state();
        const fs::path log = started["logPath"].get<std::string>();
        appendText(log, c.logText);
        record->sendSignal(SIGINT);
        const RunResult result = record->finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(c.errorStart, 0), 0u) << result.err;
        const std::string lead = " (the steps are kept in " + log.string() + ")\n";
        EXPECT_TRUE(result.err.ends_with(lead)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        EXPECT_EQ(state(), started);
        EXPECT_EQ(readFile(log), c.logText);
        EXPECT_FALSE(fs::exists(flowPath()));
        fs::remove(statePath());
    }
}

TEST_F(RecordTest, ALogBeyondTheBoundFailsTheStop) {
    auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    const json started = state();
    const fs::path log = started["logPath"].get<std::string>();
    const off_t bound = 64 * 1024 * 1024;  // the most the stop reads of a log
    ASSERT_EQ(::truncate(log.c_str(), bound + 1), 0);
    record->sendSignal(SIGINT);
    const RunResult result = record->finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Cannot read " + log.string() + ": it holds more than 67108864 bytes (the steps are kept in " +
                              log.string() + ")\n");
    EXPECT_EQ(state(), started);
    EXPECT_EQ(fs::file_size(log), static_cast<std::uintmax_t>(bound) + 1);
    EXPECT_FALSE(fs::exists(flowPath()));
}

// The state is placed while the stop signals are held back: with --force a FIFO in its place is
// replaced like any file, never opened and waited on for a reader that only SIGKILL could replace.
TEST_F(RecordTest, ForceReplacesAFifoAtTheStatePathWithoutBlocking) {
    fs::create_directories(home.stateDir());
    ASSERT_EQ(::mkfifo(statePath().c_str(), 0600), 0);
    auto record = startRecord({"5", "--out", flowPath().string(), "--force"}, 5, flowPath().string());
    EXPECT_TRUE(fs::is_regular_file(statePath()));
    EXPECT_EQ(state()["tabId"], 5);
    record->sendSignal(SIGINT);
    EXPECT_EQ(record->finish().status, 0);
    EXPECT_TRUE(fs::exists(flowPath()));
    EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(RecordTest, OfTwoRecordsStartedAtOnceExactlyOneRuns) {
    // Each record's shell says it is ready, then waits for the gate (its standard input) to
    // close: both plr start at the same moment.
    const std::vector<std::string> afterTheGate = {"/bin/sh", "-c", "echo ready; read -r go; exec \"$0\" \"$@\""};
    const std::vector<fs::path> outs = {home.root() / "a.json", home.root() / "b.json"};
    // A check followed by a plain write lets both run in about one pair of ten.
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized plr takes far longer to start; fewer pairs keep the test within its time.
    constexpr int pairs = 20;
#else
    constexpr int pairs = 100;
#endif
    int pairsNotOneRunning = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        SCOPED_TRACE(pair);
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<BackgroundPlr>> records;
        for (const fs::path& out : outs)
            records.push_back(std::make_unique<BackgroundPlr>(
                home, std::vector<std::string>{"record", "5", "--out", out.string()},
                std::map<std::string, std::string>{}, afterTheGate, gate[0]));
        ::close(gate[0]);
        for (const auto& record : records) record->waitForLines(1);
        ::close(gate[1]);

        std::vector<std::size_t> running;
        for (std::size_t i = 0; i < records.size(); ++i) {
            try {
                records[i]->waitForLines(3);
                running.push_back(i);
            } catch (const std::runtime_error&) {
                // Ended before its start lines.
            }
        }
        if (running.size() != 1) {
            ++pairsNotOneRunning;
            records.clear();  // kills what still runs
            fs::remove_all(home.stateDir());
            continue;
        }
        const std::size_t winner = running.front();
        const std::size_t loser = 1 - winner;
        const RunResult refused = records[loser]->finish();
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "ready\n");
        EXPECT_EQ(refused.err, alreadyRunning);
        EXPECT_EQ(records[winner]->waitForLines(3), "ready\n" + startLines(5, outs[winner].string()));
        // The state is the winner's whole, and the loser left nothing of its own.
        EXPECT_EQ(state()["out"], outs[winner].string());
        EXPECT_EQ(stateDirEntries(), (std::set<fs::path>{statePath(), state()["logPath"].get<std::string>()}));

        records[winner]->sendSignal(SIGINT);
        EXPECT_EQ(records[winner]->finish().status, 0);
        EXPECT_TRUE(fs::exists(outs[winner]));
        EXPECT_FALSE(fs::exists(outs[loser]));
        EXPECT_TRUE(stateDirEntries().empty());
        fs::remove(outs[winner]);
    }
    EXPECT_EQ(pairsNotOneRunning, 0) << "of " << pairs << " pairs";
}

// A write that fails midway, as on a full disk: every write beyond the file-size limit (512 or
// 1024 bytes, with its signal ignored) fails, and the state is longer than that.
TEST_F(RecordTest, AStateThatCannotBeWrittenLeavesNothingBehind) {
    const std::string limitFileSize = "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"";
    const std::string staleState = R"({"tabId":3,"logPath":"\/nowhere\/old.jsonl"})";
    fs::create_directories(home.stateDir());
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        std::vector<std::string> args = {"-c", limitFileSize, PLR_BINARY, "record", "5", "--out",
                                         flowPath().string(), "--name", std::string(4096, 'n')};
        if (force) {
            args.push_back("--force");
            writeFile(statePath(), staleState);
        }
        const RunResult result = runProgram("/bin/sh", args, home);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: Cannot write " + statePath().string() + ": File too large\n");
        // What was there before, whole: no state, log or temporary file of this record.
        EXPECT_EQ(stateDirEntries(), force ? std::set<fs::path>{statePath()} : std::set<fs::path>{});
        if (force) {
            EXPECT_EQ(readFile(statePath()), staleState);
        }
    }
}

// A tab command appends its line with one write, which the stop may read half done: a last
// piece without its line feed is a step still being written, not a bad line (nor bad UTF-8).
TEST_F(RecordTest, AStopLeavesOutALastStepWithoutItsLineFeed) {
    const std::string whole = "{\"op\":\"type\",\"text\":\"\xe6\x97\xa5\"}\n";
    for (const std::string& partial : {std::string("{\"op\":\"click\",\"sel"),
                                       std::string("{\"op\":\"type\",\"text\":\"\xe6\x97")}) {
        SCOPED_TRACE(partial);
        auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
        const fs::path log = state()["logPath"].get<std::string>();
        appendText(log, whole + partial);
        record->sendSignal(SIGINT);
        const RunResult result = record->finish();
        EXPECT_EQ(result.status, 0) << result.err;
        if (fs::exists(flowPath())) {
            EXPECT_EQ(json::parse(readFile(flowPath()))["steps"], json::array({json::parse(whole)}));
        } else {
            ADD_FAILURE() << "no flow written";
        }
        EXPECT_FALSE(fs::exists(statePath()));
        EXPECT_FALSE(fs::exists(log));
        fs::remove(statePath());  // what a failed stop keeps would refuse the next case
    }
}

// --out is a FIFO whose reader fails the flow: one that never reads makes the write give up
// after its bound (five seconds), one that goes away once the flow has begun breaks the pipe.
// Either way the stop fails as for any flow that cannot be written, and record is not killed.
TEST_F(RecordTest, AFlowReaderThatNeverTakesItOrGoesAwayFailsTheStop) {
    const struct {
        bool goesAway;
        const char* reason;
    } cases[] = {
        {false, "its reader did not take it within 5 seconds"},
        {true, "Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const fs::path fifo = home.root() / "flow.fifo";
        const int reader = fifoWithIdleReader(fifo);
        ASSERT_GE(reader, 0);
        auto record = startRecord({"5", "--out", fifo.string()}, 5, fifo.string());
        const json started = state();
        const fs::path log = started["logPath"].get<std::string>();
        const std::string steps = fillSteps(2000, 1000);  // far more than a pipe holds
        appendText(log, steps);
        record->sendSignal(SIGINT);
        // Gone once the flow has begun to arrive.
        for (char byte = 0; c.goesAway;) {
            pollfd ready{reader, POLLIN, 0};
            ASSERT_GE(::poll(&ready, 1, 30000), 0);
            if (::read(reader, &byte, 1) == 1) break;
        }
        if (c.goesAway) ::close(reader);
        const RunResult result = record->finish();
        if (!c.goesAway) ::close(reader);
        expectFailedStopToFifo(result, fifo, c.reason, started, steps);
    }
}

// Replay reads no flow beyond its bound (64 MiB), so the stop writes none: a small log whose
// deep nesting the pretty form indents far beyond the bound fails the stop, the log kept.
TEST_F(RecordTest, AFlowBeyondWhatReplayReadsFailsTheStop) {
    auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    const json started = state();
    const fs::path log = started["logPath"].get<std::string>();
    const std::size_t depth = 5800;  // about 2 * depth * depth bytes of indentation
    const std::string line = "{\"op\":\"fill\",\"value\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
    appendText(log, line);
    record->sendSignal(SIGINT);
    const RunResult result = record->finish(std::chrono::seconds(300));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Cannot write " + flowPath().string() +
                              ": the flow would hold more than 67108864 bytes, more than replay reads (the steps are kept in " +
                              log.string() + ")\n");
    EXPECT_EQ(state(), started);
    EXPECT_EQ(readFile(log), line);
    EXPECT_FALSE(fs::exists(flowPath()));
}

// A reader that takes a little at a time gets the whole flow however long that takes in all:
// the bound is for a reader that takes nothing.
TEST_F(RecordTest, ASlowButSteadyReaderGetsTheWholeFlow) {
    const fs::path fifo = home.root() / "flow.fifo";
    const int reader = fifoWithIdleReader(fifo);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);  // so that the writer waits on every round
    auto record = startRecord({"5", "--out", fifo.string()}, 5, fifo.string());
    const fs::path log = state()["logPath"].get<std::string>();
    const std::string steps = fillSteps(150, 1000);  // at 4 KiB every 0.2 s, well beyond the five seconds
    appendText(log, steps);
    record->sendSignal(SIGINT);

    const std::string flowText = readAtPace(reader, std::chrono::milliseconds(200));
    ::close(reader);
    const RunResult result = record->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(flowText)["steps"].size(), 150u);
    EXPECT_FALSE(fs::exists(statePath()));
}

// The flow is written into the file at --out (the target of a link there), which keeps its
// inode and mode: room for the whole flow is reserved first, so that a limit reached on the way,
// as on a full disk, fails the stop with the old flow whole and nothing beside it.
TEST_F(RecordTest, AFlowIsWrittenIntoTheFileAtOutWholeOrNotAtAll) {
    const std::vector<std::string> limitFileSize = {"/bin/sh", "-c",
                                                    "ulimit -f 2 && trap '' XFSZ && exec \"$0\" \"$@\""};
    const fs::path folder = home.root() / "flows";
    const fs::path target = folder / "kept.json";
    const std::string oldFlow = "{\"steps\":[{\"op\":\"click\"}]}\n";
    const std::string steps = fillSteps(20, 200);  // a flow far beyond the file-size limit (1 or 2 KiB)
    for (const bool link : {false, true}) {
        for (const bool diskFull : {true, false}) {
            SCOPED_TRACE(std::string(link ? "a link to the flow" : "the flow") + (diskFull ? ", disk full" : ""));
            fs::create_directories(folder);
            writeFile(target, oldFlow);
            fs::permissions(target, fs::perms(0640));
            const fs::path out = link ? home.root() / "link.json" : target;
            if (link) fs::create_symlink(target, out);
            struct stat before{};
            ASSERT_EQ(::stat(target.c_str(), &before), 0);

            auto record = std::make_unique<BackgroundPlr>(
                home, std::vector<std::string>{"record", "5", "--out", out.string()}, std::map<std::string, std::string>{},
                diskFull ? limitFileSize : std::vector<std::string>{});
            ASSERT_EQ(record->waitForLines(2), startLines(5, out.string()));
            const fs::path log = state()["logPath"].get<std::string>();
            appendText(log, steps);
            record->sendSignal(SIGINT);
            const RunResult result = record->finish();

            if (diskFull) {
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, "Error: Cannot write " + out.string() + ": File too large (the steps are kept in " +
                                          log.string() + ")\n");
                EXPECT_EQ(readFile(target), oldFlow);
                EXPECT_TRUE(fs::exists(statePath()));
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(json::parse(readFile(target))["steps"].size(), 20u);
            }
            EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
            struct stat after{};
            EXPECT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the flow is not the file that was there";
            EXPECT_EQ(fs::is_symlink(out), link);
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a file left beside";
            fs::remove_all(folder);
            fs::remove(home.root() / "link.json");
            fs::remove(statePath());
        }
    }
}

// A FIFO's reader that keeps taking a little holds the stop for as long as it keeps on: a
// second stop signal then ends the wait, and the stop fails as for a reader that takes nothing.
TEST_F(RecordTest, ASecondStopSignalEndsTheWaitForAFlowReader) {
    for (const int secondSignal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(secondSignal);
        const fs::path fifo = home.root() / "flow.fifo";
        const int reader = fifoWithIdleReader(fifo);
        ASSERT_GE(reader, 0);
        ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);  // so that the writer waits on every round
        auto record = startRecord({"5", "--out", fifo.string()}, 5, fifo.string());
        const json started = state();
        const fs::path log = started["logPath"].get<std::string>();
        const std::string steps = fillSteps(2000, 1000);  // at 4 KiB every 0.1 s, some minutes of reading
        appendText(log, steps);
        record->sendSignal(SIGINT);

        // The second signal once the flow has begun to arrive.
        bool signalled = false;
        const std::size_t taken = readAtPace(reader, std::chrono::milliseconds(100), [&] {
                                      if (!signalled) record->sendSignal(secondSignal);
                                      signalled = true;
                                  }).size();
        ::close(reader);
        const RunResult result = record->finish();
        EXPECT_TRUE(signalled);
        EXPECT_LT(taken, steps.size()) << "the whole flow was taken";
        expectFailedStopToFifo(result, fifo, "a second stop signal ended the wait for its reader", started, steps);
    }
}

// A stop that waits for the lock that another process holds on the flow (another stop writing
// it) ends at a second stop signal too, with the old flow, the state file and the log kept.
TEST_F(RecordTest, ASecondStopSignalEndsTheWaitForAnotherWritersLock) {
    const std::string oldFlow = "{\"steps\":[{\"op\":\"click\",\"selector\":\"#old\"}]}\n";
    writeFile(flowPath(), oldFlow);
    const int holder = ::open(flowPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    const json started = state();
    const fs::path log = started["logPath"].get<std::string>();
    const std::string steps = fillSteps(3, 10);
    appendText(log, steps);
    record->sendSignal(SIGINT);

    // Once the stop has opened the flow, it waits for the lock.
    const fs::path descriptors = "/proc/" + std::to_string(record->pid()) + "/fd";
    const auto opened = [&] {
        std::error_code error;
        for (fs::directory_iterator entry(descriptors, error), end; !error && entry != end; entry.increment(error))
            if (std::error_code unreadable; fs::read_symlink(entry->path(), unreadable) == flowPath()) return true;
        return false;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); !opened();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stop never opened the flow";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    record->sendSignal(SIGTERM);
    const RunResult result = record->finish();
    ::close(holder);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Cannot write " + flowPath().string() +
                              ": a second stop signal ended the wait for another process's lock (the steps are kept in " +
                              log.string() + ")\n");
    EXPECT_EQ(readFile(flowPath()), oldFlow);
    EXPECT_EQ(state(), started);
    EXPECT_EQ(readFile(log), steps);
}

// A record killed outright right after its start leaves its state file and log, a stale
// recording, and nothing else: no temporary of the state file. Sixty trials in four rounds, each
// a test of its own, so that each stays well within the time-out on a slow machine.
class RecordKilledAtItsStart : public RecordTest, public ::testing::WithParamInterface<int> {};

TEST_P(RecordKilledAtItsStart, LeavesNoTemporaryFile) {
    const auto temporaries = [&] {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::directory_iterator entry(home.stateDir(), error), end; !error && entry != end; entry.increment(error))
            if (entry->path().filename().string().rfind(".recording.json.", 0) == 0)
                found.push_back(entry->path().filename().string());
        return found;
    };
    for (int trial = 0; trial < 15; ++trial) {
        SCOPED_TRACE(trial);
        BackgroundPlr record(home, {"record", "5", "--out", flowPath().string()});
        // Killed as soon as the state directory is there, while the state file is being placed;
        // the wait gives way to plr where the two share a core.
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !fs::exists(home.stateDir()); std::this_thread::yield())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no state directory";
        record.sendSignal(SIGKILL);
        EXPECT_EQ(record.finish().status, 128 + SIGKILL);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        fs::remove_all(home.stateDir());
    }
}

INSTANTIATE_TEST_SUITE_P(RecordTest, RecordKilledAtItsStart, ::testing::Range(1, 5));

TEST_F(RecordTest, ALogRemovedByHandGivesAnEmptyFlow) {
    auto record = startRecord({"5", "--out", flowPath().string()}, 5, flowPath().string());
    fs::remove(state()["logPath"].get<std::string>());
    record->sendSignal(SIGTERM);
    const RunResult result = record->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const json flow = json::parse(readFile(flowPath()));
    EXPECT_EQ(flow["steps"], json::array());
    EXPECT_FALSE(flow.contains("logPath"));
    EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(RecordTest, UsageAndStateDirectoryFailures) {
    const RunResult noOut = runPlr(home, {"record", "5"});
    EXPECT_EQ(noOut.status, 64);
    EXPECT_FALSE(fs::exists(home.stateDir()));

    writeFile(home.stateDir(), "a file in the way");
    const RunResult blocked = runPlr(home, {"record", "5", "--out", flowPath().string()});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.err.rfind("Error: ", 0), 0u) << blocked.err;
    EXPECT_EQ(blocked.out, "");
}

} // namespace
} // namespace plr::test
