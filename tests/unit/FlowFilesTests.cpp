/*
 * Exercises the flow-file helpers used when recording and writing flows: naming a flow from its
 * output path, stamping times, building the match and flow objects, reading the step journal line
 * by line, and bounding and parsing JSON text. The journal tests write exact bytes into a fixture
 * file and check which steps survive and which lines throw CLIError or FlowFileError. They also
 * check that missing, unreadable or oversized logs are handled without hanging. The parse tests
 * pin the exact error messages, including the byte offset of a NUL and the nesting limit.
 */
#include "plr/Client/Errors.hpp"
#include "plr/Flows/FlowFiles.hpp"
#include "plr/Flows/Record.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace plr {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// An explicit name wins even when empty. Otherwise the last path component is used, after a
// trailing slash is dropped, minus only its final extension: login.flow.json gives login.flow, and
// a dot in a parent folder (a.b/c) is ignored.
TEST(FlowName, NameWinsElseLastComponentWithoutItsExtension) {
    const struct {
        const char* out;
        std::optional<std::string> name;
        const char* expected;
    } cases[] = {
        {"flow.json", std::nullopt, "flow"},
        {"~/flows/login.flow.json", std::nullopt, "login.flow"},
        {"/abs/dir/plain", std::nullopt, "plain"},
        {"dir/trailing/", std::nullopt, "trailing"},
        {"a.b/c", std::nullopt, "c"},
        {"flow.json", std::string(""), ""},
        {"flow.json", std::string("checkout"), "checkout"},
    };
    for (const auto& c : cases) EXPECT_EQ(flowName(c.out, c.name), c.expected) << c.out;
}

TEST(RecordingTimestamp, WholeSecondsInUTCWithZ) {
    using namespace std::chrono;
    // The 890 ms fraction is dropped, not rounded: 05:06:07.890 prints as 05:06:07.
    const auto time = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{890};
    EXPECT_EQ(recordingTimestamp(time), "2026-03-04T05:06:07Z");
}

TEST(RecordingFiles, MatchAndFlowObjects) {
    TabTarget target;
    // A default TabTarget yields only tabId. Setting matchTitle to an empty string still adds
    // title, so presence rather than emptiness decides, and first adds its flag.
    EXPECT_EQ(recordingMatch(4, target), JSON({{"tabId", 4}}));
    target.matchTitle = "";
    target.first = true;
    EXPECT_EQ(recordingMatch(4, target), JSON({{"tabId", 4}, {"title", ""}, {"first", true}}));

    const JSON state = {{"tabId", 4}, {"out", "o"}, {"name", "n"}, {"startedAt", "s"}, {"logPath", "l"},
                        {"match", {{"tabId", 4}}}};
    // The expected flow keeps the state's fields except logPath, and adds finishedAt from the
    // given time (the epoch here) and the steps array.
    const JSON flow = recordedFlow(state, {JSON{{"op", "type"}}}, std::chrono::system_clock::time_point{});
    EXPECT_EQ(flow, JSON({{"tabId", 4}, {"out", "o"}, {"name", "n"}, {"startedAt", "s"}, {"match", {{"tabId", 4}}},
                          {"finishedAt", "1970-01-01T00:00:00Z"}, {"steps", {{{"op", "type"}}}}}));
}

// Each test gets a fresh temporary root. log names a file there that tests write, replace with a
// directory or FIFO, or leave absent.
class ReadRecordedSteps : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path log = home.root() / "log.jsonl";
};

TEST_F(ReadRecordedSteps, StepsInFileOrderBlankLinesSkipped) {
    // Blank lines at the start and between entries are skipped, and the remaining objects keep
    // their file order.
    writeFile(log, "\n{\"op\":\"a\"}\n\n{\"op\":\"b\",\"n\":1}\n");
    EXPECT_EQ(readRecordedSteps(log), (std::vector<JSON>{{{"op", "a"}}, {{"op", "b"}, {"n", 1}}}));
}

// A journal call writes its line and line feed at once; a last piece without the line feed is
// one that the read met half written, whatever it holds so far.
TEST_F(ReadRecordedSteps, ALastPieceWithoutItsLineFeedIsLeftOut) {
    const std::string first = "{\"op\":\"a\"}\n";
    // Each text ends without a line feed. Only the complete lines before that tail count as steps,
    // even when the tail is itself valid JSON, as in the first case.
    const struct {
        std::string text;
        std::vector<JSON> steps;
    } cases[] = {
        {first + "{\"op\":\"b\",\"n\":1}", {{{"op", "a"}}}},
        {first + "{\"op\":\"b\",\"te", {{{"op", "a"}}}},
        {first + "[1", {{{"op", "a"}}}},
        {first + "{\"op\":\"type\",\"text\":\"\xe6\x97", {{{"op", "a"}}}},  // cut inside a character
        {"{\"op\":", {}},
        {"{\"op\":\"type\",\"text\":\"\xe6\x97\xa5\"}\n{\"op\"", {{{"op", "type"}, {"text", "\xe6\x97\xa5"}}}},
    };
    for (const auto& c : cases) {
        writeFile(log, c.text);
        EXPECT_EQ(readRecordedSteps(log), c.steps) << c.text;
    }
}

TEST_F(ReadRecordedSteps, UnreadableLogsHaveNoSteps) {
    // A missing file, a directory and a FIFO each yield no steps rather than an error. Opening a
    // FIFO for reading in the plain blocking way would wait for a writer that never comes.
    EXPECT_TRUE(readRecordedSteps(log).empty()) << "missing";
    fs::create_directory(log);
    EXPECT_TRUE(readRecordedSteps(log).empty()) << "a directory";
    fs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_TRUE(readRecordedSteps(log).empty()) << "a FIFO without a writer does not block";
}

TEST_F(ReadRecordedSteps, BadLinesFailTheRead) {
    // Complete lines that parse as JSON but are not objects (an array, a number, a string, null)
    // throw CLIError with the decode message, even after a valid first line.
    for (const char* text : {"{\"op\":\"a\"}\n[1]\n", "7\n", "\"text\"\n", "null\n"}) {
        writeFile(log, text);
        try {
            readRecordedSteps(log);
            ADD_FAILURE() << text;
        } catch (const CLIError& error) {
            EXPECT_EQ(error.errorDescription(), "Decode error: invalid recorded step");
        }
    }
    // Lines that do not parse at all throw FlowFileError: an unfinished object, two values on one
    // line, 20000 open brackets, and byte sequences that are rejected as text.
    for (const std::string& text : {std::string("{\"op\":\n"), std::string("{} {}\n"), std::string(20000, '[') + "\n",
                                    std::string("{\"op\":\"a\xff\"}\n"), std::string("{\"op\":\"\xe6\x97{\"op\":\"b\"}\n"),
                                    std::string("{\"op\":\"\xed\xa0\x80\"}\n"), std::string("{\"op\":\"\xc0\xaf\"}\n")}) {
        writeFile(log, text);
        EXPECT_THROW(readRecordedSteps(log), FlowFileError) << text.substr(0, 10);
    }
}

TEST_F(ReadRecordedSteps, ANulByteMakesItsLineInvalid) {
    // The NUL sits after an object, alone on a line, and inside a string. The explicit lengths 15,
    // 13 and 12 keep each NUL inside the std::string, where a plain literal would stop at it.
    for (const std::string& text : {std::string("{\"op\":\"a\"}\0[1]\n", 15), std::string("{\"op\":\"a\"}\n\0\n", 13),
                                    std::string("{\"op\":\"a\0\"}\n", 12)}) {
        writeFile(log, text);
        EXPECT_THROW(readRecordedSteps(log), FlowFileError) << text.size();
    }
}

// The stop reads what the log held when it began, and never more than the bound.
TEST_F(ReadRecordedSteps, ALogBeyondTheBoundFailsTheRead) {
    writeFile(log, "");
    // truncate stretches the empty file to one byte past maxFlowFileBytes, giving a file of that
    // size without writing its bytes.
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(maxFlowFileBytes) + 1), 0);
    EXPECT_THROW(readRecordedSteps(log), FileTooLargeError);

    fs::remove(log);
    // /dev/zero never ends, so the read must stop at the bound and name both the log path and the
    // bound in its message.
    fs::create_symlink("/dev/zero", log);
    try {
        readRecordedSteps(log);
        ADD_FAILURE() << "an endless log was read";
    } catch (const FileTooLargeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot read " + log.string() + ": it holds more than " + std::to_string(maxFlowFileBytes) + " bytes");
    }
}

// Replay reads at most the bound: the stop refuses a flow text beyond it before writing.
TEST(FlowFileText, ATextBeyondTheBoundIsRefused) {
    const JSON flow = {{"steps", JSON::array({{{"op", "click"}}})}};
    // The pretty-printed text plus its line feed is the exact output. A bound equal to its size
    // passes; one byte less throws, naming the output path and that bound.
    const std::string text = writeJSON(flow, JSONStyle::pretty) + "\n";
    EXPECT_EQ(flowFileText(flow, "out.json", text.size()), text);
    try {
        flowFileText(flow, "out.json", text.size() - 1);
        ADD_FAILURE() << "a flow beyond the bound was accepted";
    } catch (const FlowFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write out.json: the flow would hold more than " +
                                                 std::to_string(text.size() - 1) + " bytes, more than replay reads");
    }
}

TEST(ParseJSONText, ANulByteAnywhereMakesTheTextInvalid) {
    // The reported byte is the 1-based position of the NUL: 22 characters of object put it at byte
    // 23, 12 put it at byte 13, and a leading NUL is byte 1.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {std::string("{\"steps\":[],\"tabId\":1}\0garbage", 30), "f: unexpected input at byte 23"},
        {std::string("{\"steps\":[]}\0", 13), "f: unexpected input at byte 13"},
        {std::string("\0{}", 3), "f: unexpected input at byte 1"},
    };
    for (const auto& c : cases) {
        try {
            parseJSONText(c.text, "f");
            ADD_FAILURE() << c.message;
        } catch (const FlowFileError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(ParseJSONText, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    // 10000 nested arrays, exactly the limit, parse. The second text holds three brackets inside a
    // string, then 10001 brackets inside the object, so the depth check fires before the
    // unbalanced text could fail as a parse error.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_TRUE(parseJSONText(deep, "x").is_array());
    const std::string deeper = "{\"k\":\"[[[\"," + std::string(10001, '[') ;
    try {
        parseJSONText(deeper, "The flow");
        ADD_FAILURE();
    } catch (const FlowFileError& error) {
        EXPECT_STREQ(error.what(), "The flow: nesting deeper than 10000 levels");
    }
    // Brackets inside strings, escaped quotes included, do not count.
    const std::string quoted = "[\"\\\"" + std::string(20000, '[') + "\"]";
    EXPECT_TRUE(parseJSONText(quoted, "x").is_array());
}

} // namespace
} // namespace plr
