// read, table, console, describe and network against a scripted gateway: parameters, journal
// steps and output formats.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace plr::test {
namespace {

using nlohmann::json;

// Every read case replies with this page, and its markdown holds a '/' so the default JSON output
// shows whether the writer escapes it as '\/'.
const json page = {{"tabId", 42}, {"text", "Hello\nworld"}, {"html", "<p>Hi</p>"}, {"markdown", "# Hi /x"}};

// Each test gets a fresh temporary home and a scripted gateway on that home's socket path; home is
// declared first, so it is already built when gateway's initialiser calls home.socketPath().
class Inspection : public ::testing::Test {
protected:
    TempHome home;
    FakeGateway gateway{home.socketPath()};

    // Runs the plr binary with this home and returns its exit status, stdout and stderr for the
    // assertions below.
    RunResult run(const std::vector<std::string>& args) { return runPlr(home, args); }

    // A recording of tab 42 whose log the journal appends to.
    void startRecording() {
        // The state file must name the same log path that journal() reads, or the steps plr
        // appends would never be seen by the tests.
        writeFile(home.stateDir() / "recording.json",
                  json{{"tabId", 42}, {"logPath", logPath().string()}}.dump());
    }
    std::filesystem::path logPath() const { return home.stateDir() / "recording-TEST.jsonl"; }
    // Parses the log as one JSON object per line, in the order plr appended them; an absent log
    // returns an empty vector instead of failing, which the tests expecting no journal step rely
    // on.
    std::vector<json> journal() const {
        std::vector<json> steps;
        if (!std::filesystem::exists(logPath())) return steps;
        std::istringstream lines(readFile(logPath()));
        for (std::string line; std::getline(lines, line);) steps.push_back(json::parse(line));
        return steps;
    }
    // The params of the most recent request the gateway received; only valid after at least one
    // request, since back() on an empty list is undefined.
    json lastParams() const { return gateway.requests().back()["params"]; }
};

// Flags map to read_tab params and to the journal step differently: --format markdown sends
// asMarkdown true and keepImages false but journals only the format, --keep-images alone is
// journalled yet not sent, an empty selector is still forwarded, and "Markdown" with a capital is
// neither sent as markdown nor refused before journalling.
TEST_F(Inspection, ReadParametersAndJournalStepsFollowTheMode) {
    gateway.on("read_tab", Reply::result(page));
    startRecording();
    struct Case {
        std::vector<std::string> args;
        json params;
        json step;
    };
    const std::vector<Case> cases = {
        {{}, {{"tabId", 42}}, {{"op", "read"}, {"format", "json"}}},
        {{"--format", "markdown"},
         {{"tabId", 42}, {"asMarkdown", true}, {"keepImages", false}},
         {{"op", "read"}, {"format", "markdown"}}},
        {{"--as-markdown", "--format", "json"},
         {{"tabId", 42}, {"asMarkdown", true}, {"keepImages", false}},
         {{"op", "read"}, {"format", "json"}, {"asMarkdown", true}}},
        {{"--keep-images"}, {{"tabId", 42}}, {{"op", "read"}, {"format", "json"}, {"keepImages", true}}},
        {{"--as-markdown", "--keep-images", "--selector", "main"},
         {{"tabId", 42}, {"selector", "main"}, {"asMarkdown", true}, {"keepImages", true}},
         {{"op", "read"}, {"format", "json"}, {"selector", "main"}, {"asMarkdown", true}, {"keepImages", true}}},
        {{"--selector", ""}, {{"tabId", 42}, {"selector", ""}}, {{"op", "read"}, {"format", "json"}, {"selector", ""}}},
        {{"--format", "Markdown"}, {{"tabId", 42}}, {{"op", "read"}, {"format", "Markdown"}}},
    };
    // All cases share one recording, so the journal grows by exactly one step per run; the size
    // ASSERT stops the loop before back() could be compared against another case's step.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> args = {"read", "42"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        run(args);
        EXPECT_EQ(lastParams(), cases[i].params) << i;
        ASSERT_EQ(journal().size(), i + 1);
        EXPECT_EQ(journal().back(), cases[i].step) << i;
    }
    // A numeric target such as 42 goes straight to the tab without a list_tabs lookup.
    EXPECT_EQ(gateway.count("list_tabs"), 0u);
}

// The default output is pretty-printed with sorted keys, a two-space indent, " : " separators and
// '/' escaped as '\/'; a named format prints that member's string raw, followed by a newline.
TEST_F(Inspection, ReadPrintsJSONOrTheNamedMemberRaw) {
    gateway.on("read_tab", Reply::result(page));
    const RunResult asJSON = run({"read", "42"});
    EXPECT_EQ(asJSON.status, 0);
    EXPECT_EQ(asJSON.out, "{\n  \"html\" : \"<p>Hi<\\/p>\",\n  \"markdown\" : \"# Hi \\/x\",\n  \"tabId\" : 42,\n"
                          "  \"text\" : \"Hello\\nworld\"\n}\n");
    EXPECT_EQ(run({"read", "42", "--format", "markdown"}).out, "# Hi /x\n");
    EXPECT_EQ(run({"read", "42", "--format", "text"}).out, "Hello\nworld\n");
    EXPECT_EQ(run({"read", "42", "--format", "html"}).out, "<p>Hi</p>\n");

    // A member that is absent (html) or not a string (text is 5) prints an empty line and still
    // exits 0.
    gateway.on("read_tab", Reply::result({{"text", 5}}));
    for (const char* format : {"text", "html"}) {
        const RunResult missing = run({"read", "42", "--format", format});
        EXPECT_EQ(missing.status, 0);
        EXPECT_EQ(missing.out, "\n");
    }
}

// "Markdown" is not a listed format, yet the request is sent and the step is journalled before plr
// refuses it with status 1 and a bad_format object on stderr.
TEST_F(Inspection, ReadRejectsAnUnlistedFormatOnlyForObjectResultsAndAfterJournalling) {
    startRecording();
    gateway.on("read_tab", Reply::result(page));
    const RunResult rejected = run({"read", "42", "--format", "Markdown"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(rejected.err, "{\n  \"error\" : \"bad_format\",\n  \"message\" : \"--format must be json, markdown, text, "
                            "or html\"\n}\n");
    EXPECT_EQ(gateway.count("read_tab"), 1u);
    EXPECT_EQ(journal().size(), 1u);

    // The format is checked only when the result is an object: an array prints as JSON, a reply
    // without a result member prints null, and a string result prints raw.
    for (const auto& [reply, printed] : std::vector<std::pair<Reply, std::string>>{
             {Reply::result(json::array({1, 2})), "[\n  1,\n  2\n]\n"},
             {Reply::json({{"id", "x"}}), "null\n"},
             {Reply::result("plain text"), "plain text\n"},
         }) {
        gateway.on("read_tab", reply);
        const RunResult passed = run({"read", "42", "--format", "xml"});
        EXPECT_EQ(passed.status, 0) << passed.err;
        EXPECT_EQ(passed.out, printed);
    }
}

// A gateway error gives status 1, no stdout and no journal step, so steps are written only after a
// successful call.
TEST_F(Inspection, ReadJournalsNothingWhenTheCallFails) {
    startRecording();
    gateway.on("read_tab", Reply::error({{"code", "element_not_found"}, {"message", "none"}}));
    const RunResult result = run({"read", "42", "--selector", "#x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(journal().empty());
}

// The markdown rendering shown here escapes '|' in cells as '\|', turns a newline into a space and
// pads a short row with empty cells; table commands never write a journal step.
TEST_F(Inspection, TableSendsTheSelectorAndPrintsJSONOrMarkdown) {
    const json tables = {{"tables", json::array({{{"headers", {"A", "B|C"}}, {"rows", {{"1", "2"}, {"x\ny"}}}}})}};
    gateway.on("table_tab", Reply::result(tables));
    startRecording();

    const RunResult asJSON = run({"table", "42", "--selector", ""});
    EXPECT_EQ(asJSON.status, 0);
    EXPECT_EQ(json::parse(asJSON.out), tables);
    EXPECT_EQ(lastParams(), json({{"tabId", 42}, {"selector", ""}}));

    const RunResult asMarkdown = run({"table", "42", "--format", "markdown"});
    EXPECT_EQ(asMarkdown.status, 0);
    EXPECT_EQ(asMarkdown.out, "| A | B\\|C |\n| --- | --- |\n| 1 | 2 |\n| x y |  |\n");
    EXPECT_EQ(lastParams(), json({{"tabId", 42}}));

    gateway.on("table_tab", Reply::result({{"tables", "none"}}));
    // When tables is not an array, the markdown form prints just an empty line.
    EXPECT_EQ(run({"table", "42", "--format", "markdown"}).out, "\n");

    const RunResult rejected = run({"table", "42", "--format", "text"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(rejected.err, "{\n  \"error\" : \"bad_format\",\n  \"message\" : \"--format must be json or markdown\"\n}\n");
    // Four calls: the rejected text format was still sent to the gateway, so the format is checked
    // after the call.
    EXPECT_EQ(gateway.count("table_tab"), 4u);
    EXPECT_TRUE(journal().empty());
}

// describe defaults to all false and limit 80, passes kind and grid as typed, and accepts a
// negative limit through the "--limit=-3" form.
TEST_F(Inspection, ConsoleAndDescribeSendTheirParametersAndJournalNothing) {
    startRecording();
    gateway.on("console_tab", Reply::result({{"entries", json::array()}}));
    gateway.on("describe_tab", Reply::json({{"id", "x"}}));

    const RunResult console = run({"console", "42"});
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.out, "{\n  \"entries\" : []\n}\n");
    // The id is read back from the request itself because plr generates it per call; the rest must
    // match exactly, so console sends nothing beyond tabId.
    EXPECT_EQ(gateway.requests().back(), json({{"id", gateway.requests().back()["id"]},
                                               {"method", "console_tab"},
                                               {"params", {{"tabId", 42}}}}));

    const RunResult plain = run({"describe", "42"});
    EXPECT_EQ(plain.out, "null\n");
    EXPECT_EQ(lastParams(), json({{"tabId", 42}, {"all", false}, {"limit", 80}}));
    run({"describe", "42", "--all", "--limit", "200", "--kind", "button", "--grid", "10x10"});
    EXPECT_EQ(lastParams(), json({{"tabId", 42}, {"all", true}, {"limit", 200}, {"kind", "button"}, {"grid", "10x10"}}));
    run({"describe", "42", "--limit=-3", "--grid", "wide"});
    EXPECT_EQ(lastParams(), json({{"tabId", 42}, {"all", false}, {"limit", -3}, {"grid", "wide"}}));

    // A non-numeric limit is a usage error (64) raised before any request, which is why only three
    // describe_tab calls arrive.
    EXPECT_EQ(run({"describe", "42", "--limit", "many"}).status, 64);
    EXPECT_EQ(gateway.count("describe_tab"), 3u);
    EXPECT_EQ(gateway.count("list_tabs"), 0u);
    EXPECT_TRUE(journal().empty());
}

// network always sends limit, 100 by default and 0 when given; --url becomes urlPattern,
// --status-min is sent as an integer, and --request-id and --type stay strings.
TEST_F(Inspection, NetworkRenamesUrlAndPassesEveryFilterAsTyped) {
    startRecording();
    gateway.on("network_tab", Reply::result({{"requests", json::array()}}));
    struct Case {
        std::vector<std::string> args;
        json params;
    };
    const std::vector<Case> cases = {
        {{}, {{"tabId", 42}, {"limit", 100}}},
        {{"--url", "*api*", "--method", "post", "--status-min", "400"},
         {{"tabId", 42}, {"limit", 100}, {"urlPattern", "*api*"}, {"method", "post"}, {"statusMin", 400}}},
        {{"--type", "xhr,fetch", "--limit", "0"}, {{"tabId", 42}, {"limit", 0}, {"type", "xhr,fetch"}}},
        {{"--body"}, {{"tabId", 42}, {"limit", 100}, {"body", true}}},
        {{"--request-id", "1000"}, {{"tabId", 42}, {"limit", 100}, {"requestId", "1000"}}},
        {{"--url", ""}, {{"tabId", 42}, {"limit", 100}, {"urlPattern", ""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"network", "42"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "{\n  \"requests\" : []\n}\n");
        EXPECT_EQ(lastParams(), c.params);
    }
    // A non-numeric --status-min exits 64 without a request, so the call count stays at the number
    // of cases.
    EXPECT_EQ(run({"network", "42", "--status-min", "4xx"}).status, 64);
    EXPECT_EQ(gateway.count("network_tab"), cases.size());
    EXPECT_TRUE(journal().empty());
}

// --match-url picks tab 7 by matching the listed URLs, and "t1" resolves to 42, the first listed
// tab; only the resolved tabId reaches the tab method.
TEST_F(Inspection, GlobTargetsResolveThroughListTabsAndAreNotForwarded) {
    gateway.on("list_tabs", Reply::result(json::array({{{"tabId", 42}, {"url", "https://a.example/"}, {"title", "A"}},
                                                       {{"tabId", 7}, {"url", "https://b.example/"}, {"title", "B"}}})));
    gateway.on("network_tab", Reply::result(json::object()));
    gateway.on("console_tab", Reply::result(json::object()));
    EXPECT_EQ(run({"network", "--match-url", "*b.example*"}).status, 0);
    EXPECT_EQ(lastParams(), json({{"tabId", 7}, {"limit", 100}}));
    EXPECT_EQ(run({"console", "t1"}).status, 0);
    EXPECT_EQ(lastParams(), json({{"tabId", 42}}));

    // With no target, plr fails with tab_required before sending table_tab.
    const RunResult missing = run({"table"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(json::parse(missing.err)["error"], "tab_required");
    EXPECT_EQ(gateway.count("table_tab"), 0u);
}

// Byte offsets are zero-based: the prefix {"id":"x","result": is 19 bytes, so byte 10018 is the
// 10000th '['; in {"result": the input ends at byte 10, where a value was expected.
TEST_F(Inspection, BadRepliesEndInTheProgramsOwnErrorLine) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string reply;
        std::string err;
    };
    const std::vector<Case> cases = {
        {R"({"id":"x","result":)" + deep + "}\n",
         "Error: The gateway's reply is not valid JSON: nesting deeper than the limit at byte 10018\n"},
        {"{\"result\":1e400}\n", "Error: The gateway's reply is not valid JSON: a number is out of range\n"},
        {"[1, 2]\n", "Error: Decode error: invalid JSON\n"},
        {"5\n", "Error: The gateway's reply is not valid JSON: the top-level value is not an object or array\n"},
        {"{\"result\":", "Error: The gateway's reply is not valid JSON: invalid value at byte 10\n"},
    };
    for (const auto& c : cases) {
        // The three methods get the same raw reply, so every command goes through the same reply
        // parsing and must print the same error line.
        for (const char* method : {"read_tab", "network_tab", "table_tab"}) gateway.on(method, Reply::raw(c.reply));
        for (const char* command : {"read", "network", "table"}) {
            const RunResult result = run({command, "42"});
            EXPECT_EQ(result.status, 1) << command;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.err) << command;
        }
    }
}

// `status` still reads its reply into a tree and prints it with the tree writer: the reference.
TEST_F(Inspection, LargeRepliesPrintAsTheTreeWriterDoes) {
    // A reply over 4 MiB with a 3 MiB html string ending in a closing tag, an é, a quote and a
    // newline, plus 20000 links mixing fractional numbers, booleans and null.
    json result = {{"html", std::string(3 << 20, 'x') + "</p>\u00e9\"\n"}, {"tabId", 42}, {"b", 1}, {"b", 2}};
    for (int i = 0; i < 20000; ++i)
        result["links"].push_back(
            {{"href", "https://example.com/" + std::to_string(i)}, {"n", i * 0.1}, {"ok", i % 2 == 0}, {"z", nullptr}});
    gateway.on("read_tab", Reply::result(result));
    gateway.on("status", Reply::result(result));
    const RunResult fast = run({"read", "42"});
    const RunResult tree = run({"status"});
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(tree.status, 0) << tree.err;
    // The output must exceed 4 MiB, so the comparison really covers a large reply.
    EXPECT_GT(fast.out.size(), 4u << 20);
    EXPECT_TRUE(fast.out == tree.out);  // not EXPECT_EQ: megabytes of diff help nobody
    // The raw html output must match the string byte for byte, including the é and the quote.
    EXPECT_EQ(run({"read", "42", "--format", "html"}).out, result["html"].get<std::string>() + "\n");
}

// Each search starts one past the previous match, so a command listed out of order is not found;
// the "\n  " prefix and trailing space match only a whole command name at the start of an indented
// line.
TEST_F(Inspection, HelpListsTheCommandsInOrderWithTheirTexts) {
    const RunResult root = run({});
    std::size_t at = 0;
    for (const char* name : {"inspect", "read", "screenshot", "annotate", "console", "table", "describe", "network", "audit"}) {
        const auto found = root.out.find(std::string("\n  ") + name + " ", at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in:\n" << root.out;
        at = found + 1;
    }
    const RunResult annotate = run({"help", "annotate"});
    EXPECT_EQ(annotate.status, 0);
    // Per-command help must carry these exact texts, reached both through "help annotate" and
    // through "--help".
    EXPECT_NE(annotate.out.find("例:\n  plr annotate t1 --start\n"), std::string::npos) << annotate.out;
    EXPECT_NE(run({"read", "--help"}).out.find("Markdown 出力で画像 URL を残す"), std::string::npos);
    EXPECT_NE(run({"screenshot", "--help"}).out.find("部分キャプチャはエージェントのトークン効率に大きく効く。"),
              std::string::npos);
}

} // namespace
} // namespace plr::test
