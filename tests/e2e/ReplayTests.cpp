// replay against a scripted gateway: flow checks, tab choice, the run and its summary.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two tabs the scripted gateway lists for "list_tabs". A glob on "*b.example*" picks 22,
// "Alpha" or "*a.example*" picks 11, and "*example*" matches both, so choosing by it needs a
// first-match flag or the choice is ambiguous.
const json twoTabs = json::array({
    {{"tabId", 11}, {"url", "https://a.example/x"}, {"title", "Alpha"}},
    {{"tabId", 22}, {"url", "https://b.example/"}, {"title", "Beta"}},
});

// "plr" as 1x1 PNG bytes are not needed: the saver writes whatever the data URL decodes to.
const char* const pngBase64 = "iVBORw0KGgo=";

// Each test gets a fresh temporary home and a scripted gateway listening on that home's socket.
// Members start in declaration order, so home must stay declared before gateway, which reads its
// socket path.
class ReplayTest : public ::testing::Test {
protected:
    // Every replay in a test reads this same file, so each writeFlow replaces the flow that the
    // next run uses.
    fs::path flowPath() const { return home.root() / "flow.json"; }
    void writeFlow(const std::string& text) const { writeFile(flowPath(), text); }
    // Builds "replay <flow path>" and appends the extra arguments after it, so options such as
    // "--tab 5" follow the file.
    RunResult replay(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"replay", flowPath().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return runPlr(home, args);
    }
    // Requests other than "list_tabs", as (method, params) pairs.
    json actions() const {
        // Drops "list_tabs" because tab lookups are counted on their own with gateway.count. A
        // request without params yields a null second element.
        json calls = json::array();
        for (const json& request : gateway.requests())
            if (request["method"] != "list_tabs") calls.push_back({request["method"], request.value("params", json())});
        return calls;
    }

    TempHome home;
    FakeGateway gateway{home.socketPath()};
};

// Flows that parse but have the wrong shape give the fixed invalid_flow JSON on stderr. Text that
// is not a usable JSON object gives a one-line "Error: The flow file ..." message. In both cases
// the gateway sees no request.
TEST_F(ReplayTest, MalformedFlowsFailBeforeAnyContact) {
    // Each parses as JSON yet lacks a steps array of objects: a bare array, a step that is a
    // string, steps as an object, no steps at all, and steps null.
    const std::vector<std::string> invalid = {
        R"([{"op":"click"}])", R"({"steps":[{"op":"click"},"click"]})", R"({"steps":{}})", R"({"tabId":5})",
        R"({"steps":null,"tabId":5})",
    };
    for (const std::string& text : invalid) {
        writeFlow(text);
        // A numeric "--tab 5" is supplied so that only the flow itself can make the run fail.
        const RunResult result = replay({"--tab", "5"});
        EXPECT_EQ(result.status, 1) << text;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "{\n  \"error\" : \"invalid_flow\",\n  \"message\" : \"flow JSON must contain steps array\"\n}\n");
    }
    // Scalars count as unreadable rather than invalid. The explicit lengths keep the NUL bytes: 22
    // bytes of valid JSON, a NUL and 7 bytes of garbage make 30, and 12 bytes plus a lone NUL make
    // 13, so even a trailing NUL after a complete object is refused.
    const std::vector<std::string> unreadable = {"not json", "5", "\"text\"", "{\"steps\":[]", std::string(20000, '['),
                                                 std::string("{\"steps\":[],\"tabId\":1}\0garbage", 30),
                                                 std::string("{\"steps\":[]}\0", 13)};
    for (const std::string& text : unreadable) {
        writeFlow(text);
        const RunResult result = replay({"--tab", "5"});
        // Only the first 20 bytes go into the failure note, which keeps the 20000-bracket case
        // readable.
        EXPECT_EQ(result.status, 1) << text.substr(0, 20);
        EXPECT_EQ(result.err.rfind("Error: The flow file ", 0), 0u) << result.err;
        // Exactly one newline means the message is a single line, whatever the parser reported.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
    // With the file gone, the message starts with "Cannot open", the path and a colon, and the
    // system's reason follows.
    fs::remove(flowPath());
    const RunResult missing = replay();
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("Error: Cannot open " + flowPath().string() + ": ", 0), 0u) << missing.err;
    // Read to its end although it reports a size of 0.
    EXPECT_EQ(runPlr(home, {"replay", "/proc/self/status"}).err,
              "Error: The flow file /proc/self/status is not valid JSON: unexpected input at byte 1\n");

    // None of the failing runs above reached the gateway, not even to list tabs.
    EXPECT_EQ(gateway.requests().size(), 0u);

    // This home has no gateway and no support directory. Its flow holds a step that is not an
    // object, and the run must fail without creating that directory.
    TempHome bare;
    writeFile(bare.root() / "flow.json", R"({"steps":[1]})");
    EXPECT_EQ(runPlr(bare, {"replay", (bare.root() / "flow.json").string(), "--tab", "t1"}).status, 1);
    EXPECT_FALSE(fs::exists(bare.supportDir())) << "the support directory is not touched";
}

// "~/" in the flow path resolves to the temporary home. A flow with a numeric tabId and no steps
// succeeds with an empty results array.
TEST_F(ReplayTest, TildeInTheFileIsTheHome) {
    writeFile(home.home() / "f.json", R"({"steps":[],"tabId":3})");
    const RunResult result = runPlr(home, {"replay", "~/f.json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), json::parse(R"({"ok":true,"results":[],"tabId":3})"));
}

// The cases give this order: command-line --match-url/--match-title, then --tab, then a glob in
// the flow's match, then a numeric match.tabId, then the top-level tabId. A match that is not an
// object, or a tabId given as a string, is ignored.
TEST_F(ReplayTest, TabChoiceFollowsTheRulesInOrder) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    // tab is the id expected in the summary. listings is the number of "list_tabs" calls the
    // choice makes: zero for a numeric id, one for a glob or a "t<n>" reference.
    struct Case {
        const char* flow;
        std::vector<std::string> args;
        std::int64_t tab;
        std::size_t listings;
    };
    const std::vector<Case> cases = {
        {R"({"steps":[],"match":{"tabId":7},"tabId":9})", {}, 7, 0},
        {R"({"steps":[],"tabId":9})", {}, 9, 0},
        {R"({"steps":[],"match":"x","tabId":9})", {}, 9, 0},
        {R"({"steps":[],"match":{"tabId":"7"},"tabId":9})", {}, 9, 0},
        {R"({"steps":[],"match":{"url":"*b.example*","tabId":7},"tabId":9})", {}, 22, 1},
        {R"({"steps":[],"match":{"title":"ALPHA","url":5}})", {}, 11, 1},
        {R"({"steps":[],"match":{"url":"*example*","first":true}})", {}, 11, 1},
        {R"({"steps":[],"match":{"tabId":7}})", {"--first"}, 7, 0},
        {R"({"steps":[],"match":{"tabId":7}})", {"--tab", "44"}, 44, 0},
        {R"({"steps":[],"match":{"tabId":7}})", {"--tab", "t2"}, 22, 1},
        {R"({"steps":[],"match":{"tabId":7}})", {"--tab", "44", "--match-title", "beta"}, 22, 1},
        {R"({"steps":[],"match":{"url":"*a.example*"}})", {"--match-url", "*example*", "--first"}, 11, 1},
    };
    for (const Case& c : cases) {
        // Tags every failure with the flow and its arguments, since one loop body serves twelve
        // cases.
        SCOPED_TRACE(std::string(c.flow) + " " + json(c.args).dump());
        writeFlow(c.flow);
        // The gateway's counts grow across cases, so this case's listings are the difference from
        // before.
        const std::size_t before = gateway.count("list_tabs");
        const RunResult result = replay(c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(json::parse(result.out), json({{"ok", true}, {"results", json::array()}, {"tabId", c.tab}}));
        EXPECT_EQ(gateway.count("list_tabs") - before, c.listings);
    }
}

// A match holding only "first" gives no way to pick a tab and is refused with tab_required. The
// printed JSON escapes each "/" as "\/".
TEST_F(ReplayTest, TabFailures) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    writeFlow(R"({"steps":[{"op":"click"}],"match":{"first":true}})");
    const RunResult none = replay();
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "{\n  \"error\" : \"tab_required\",\n  \"message\" : \"flow has no match\\/tabId. Pass --tab or "
                        "--match-url\\/--match-title.\"\n}\n");

    // A recorded glob that no longer matches does not fall back to the recorded tab id.
    writeFlow(R"({"steps":[{"op":"click"}],"match":{"url":"*gone*","tabId":11},"tabId":11})");
    // The glob "*gone*" matches neither listed tab. Its recorded ids are not used in its place, so
    // the run fails.
    const RunResult gone = replay();
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(json::parse(gone.err)["error"], "tab_match_not_found");
    // "*example*" matches both tabs and nothing asks for the first one, so the choice is
    // ambiguous.
    writeFlow(R"({"steps":[],"match":{"url":"*example*"}})");
    EXPECT_EQ(json::parse(replay().err)["error"], "ambiguous_tab_match");
    // Only two tabs are listed, so the reference t3 names none of them.
    EXPECT_EQ(json::parse(replay({"--tab", "t3"}).err)["error"], "tab_ref_not_found");
    // Every failure above ended before any step was sent.
    EXPECT_EQ(actions(), json::array());
}

// --dry-run still resolves the tab, listing tabs once for the glob. It then prints the tab and the
// steps exactly as loaded: a step with no op, an upper-case op and a fractional wait are neither
// checked nor changed.
TEST_F(ReplayTest, DryRunPrintsTheStepsAsLoadedAfterChoosingTheTab) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    const std::string steps = R"([{"note":"no op"},{"op":"READ","url":"https://x/"},{"op":"wait","ms":1.5}])";
    writeFlow(R"({"steps":)" + steps + R"(,"match":{"url":"*b.example*"}})");
    const RunResult result = replay({"--dry-run"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), json({{"tabId", 22}, {"steps", json::parse(steps)}}));
    // The raw text shows that the printed JSON escapes slashes, which a parsed comparison would
    // not reveal.
    EXPECT_NE(result.out.find("\"url\" : \"https:\\/\\/x\\/\""), std::string::npos) << result.out;
    EXPECT_EQ(gateway.count("list_tabs"), 1u);
    EXPECT_EQ(actions(), json::array());
}

// A step's own tabId (99 here) gives way to the flow's tab 5. "dy" becomes deltaY with deltaX 0,
// and the wait is sent with timeoutMs 10000 although the step says ms 3. A reply without a result,
// as scroll_tab gives here, is summarised as null. Indices count from 1.
TEST_F(ReplayTest, RunsEveryStepInOrderAndPrintsTheSummary) {
    gateway.on("type_tab", Reply::result({{"typed", 2}}));
    gateway.on("scroll_tab", Reply::json({{"id", "x"}}));
    gateway.on("wait_tab", Reply::result(nullptr));
    writeFlow(R"({"tabId":5,"steps":[{"op":"type","text":"hi","tabId":99},{"op":"scroll","dy":800},
                 {"op":"wait","selector":"#done","ms":3}]})");
    const RunResult result = replay();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(json::parse(result.out), json::parse(R"({"ok":true,"tabId":5,"results":[
        {"index":1,"op":"type","result":{"typed":2}},
        {"index":2,"op":"scroll","result":null},
        {"index":3,"op":"wait","result":null}]})"));
    EXPECT_EQ(actions(), json::parse(R"([["type_tab",{"tabId":5,"text":"hi"}],
                                         ["scroll_tab",{"tabId":5,"deltaX":0,"deltaY":800}],
                                         ["wait_tab",{"tabId":5,"selector":"#done","timeoutMs":10000}]])"));
    // The second raw request is the scroll, because a numeric tabId needs no listing. The 800 must
    // be followed directly by a comma, so it is not written as a fraction.
    EXPECT_NE(gateway.rawRequests()[1].find("\"deltaY\":800,"), std::string::npos) << "an integer stays an integer";
}

// Steps are checked only when reached. The two earlier "type" steps have already been sent when
// the bad step is found, and the step after it never is.
TEST_F(ReplayTest, TheFirstFailingStepEndsTheRunWithoutASummary) {
    gateway.on("type_tab", Reply::result({{"ok", true}}));
    gateway.on("click_tab", Reply::error({{"code", "element_not_found"}, {"message", "no #x"}}));
    struct Case {
        const char* badStep;
        std::string err;
        std::size_t calls;  // gateway actions made, the failing one included
    };
    // A step that plr itself refuses costs no gateway call, so two actions are made. The gateway's
    // click error is the third call, and its code and message are printed as error and message.
    const std::vector<Case> cases = {
        {R"({"op":"replace","selector":"#a"})",
         "{\n  \"error\" : \"invalid_step\",\n  \"message\" : \"replace step requires html\"\n}\n", 2},
        {R"({"op":"Read"})", "{\n  \"error\" : \"unknown_replay_op\",\n  \"message\" : \"Unknown replay op: Read\"\n}\n", 2},
        {R"({"selector":"#a"})", "{\n  \"error\" : \"invalid_step\",\n  \"message\" : \"step is missing op\"\n}\n", 2},
        {R"({"op":"click","selector":"#x"})",
         "{\n  \"error\" : \"element_not_found\",\n  \"message\" : \"no #x\"\n}\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badStep);
        // actions() accumulates over the whole test, so each case measures its own calls as a
        // difference.
        const std::size_t before = actions().size();
        writeFlow(std::string(R"({"tabId":5,"steps":[{"op":"type","text":"1"},{"op":"type","text":"2"},)") + c.badStep +
                  R"(,{"op":"type","text":"never"}]})");
        const RunResult result = replay();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(actions().size() - before, c.calls);
    }
    // In no case did the "never" step reach the gateway.
    for (const json& call : actions()) EXPECT_NE(call[1].value("text", ""), "never");
}

// A dry run with a numeric tab needs no gateway at all. The same flow, run for real from a home
// with no gateway on its socket, fails at its first step with gateway_not_running and prints no
// summary.
TEST_F(ReplayTest, AnAbsentGatewayEndsTheRunAtTheFirstStep) {
    writeFlow(R"({"tabId":5,"steps":[{"op":"type","text":"1"}]})");
    const RunResult ok = replay({"--dry-run"});
    EXPECT_EQ(ok.status, 0) << "a typed tab id needs no gateway";
    // A second home shares nothing with the fixture's gateway, so nothing listens on its socket.
    TempHome other;
    writeFile(other.root() / "flow.json", readFile(flowPath()));
    const RunResult result = runPlr(other, {"replay", (other.root() / "flow.json").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(json::parse(result.err)["error"], "gateway_not_running");
    EXPECT_EQ(result.out, "");
}

// A step's "out" is used only for saving. It is tilde-expanded to the home and never sent, while
// the step's clip is passed through. A step without out is saved under tmp/plr/screenshots as
// "replay-5-...png".
TEST_F(ReplayTest, ScreenshotStepsAreSavedThroughTheSaver) {
    gateway.on("screenshot_tab", Reply::result({{"dataUrl", std::string("data:image/png;base64,") + pngBase64}}));
    const fs::path out = home.home() / "shot.png";
    writeFlow(R"({"tabId":5,"steps":[{"op":"screenshot","out":"~/shot.png","clip":{"x":1}},{"op":"screenshot"}]})");
    const RunResult result = replay();
    ASSERT_EQ(result.status, 0) << result.err;
    const json summary = json::parse(result.out);
    // bytes is the size of the decoded picture, which is the eight bytes read back below.
    EXPECT_EQ(summary["results"][0], json({{"index", 1}, {"op", "screenshot"}, {"result", {{"path", out.string()}, {"bytes", 8}}}}));
    EXPECT_EQ(readFile(out), std::string("\x89PNG\r\n\x1a\n", 8));

    const fs::path saved = summary["results"][1]["result"]["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), home.tmp() / "plr" / "screenshots");
    EXPECT_EQ(saved.filename().string().rfind("replay-5-", 0), 0u) << saved;
    EXPECT_EQ(saved.extension(), ".png");
    EXPECT_EQ(readFile(saved), std::string("\x89PNG\r\n\x1a\n", 8));
    // After both steps, latest.txt names the second file, the last one saved.
    EXPECT_EQ(readFile(home.tmp() / "plr" / "screenshots" / "latest.txt"), saved.string());
    EXPECT_EQ(actions(), json::parse(R"([["screenshot_tab",{"tabId":5,"clip":{"x":1}}],["screenshot_tab",{"tabId":5}]])"));

    // A result the saver cannot use ends the run with its plain-text line.
    gateway.on("screenshot_tab", Reply::result({{"width", 3}}));
    // The reply has no dataUrl, so the first step fails and no summary is printed.
    const RunResult unusable = replay();
    EXPECT_EQ(unusable.status, 1);
    EXPECT_EQ(unusable.out, "");
    EXPECT_EQ(unusable.err.rfind("unexpected response: ", 0), 0u) << unusable.err;
}

// TMPDIR points at a regular file, so tmp/plr cannot be made. The picture then goes to /tmp as
// "plr-replay-<tab>-..." with mode 0600, and the run still fails.
TEST_F(ReplayTest, TheFallbackScreenshotInTmpIsPrivate) {
    if (const char* wrapper = std::getenv("PLR_TEST_WRAPPER"); wrapper && *wrapper)
        GTEST_SKIP() << "a wrapper such as valgrind needs a usable TMPDIR itself";
    gateway.on("screenshot_tab", Reply::result({{"dataUrl", std::string("data:image/png;base64,") + pngBase64}}));
    // The tab id is unique to this process, so its /tmp names cannot clash with another run. With
    // pid 1234 it is 920001234, and the files start "plr-replay-920001234-".
    const std::string tab = std::to_string(920000000 + ::getpid());
    writeFlow(R"({"tabId":)" + tab + R"(,"steps":[{"op":"screenshot"}]})");
    const fs::path blocked = home.root() / "file";
    writeFile(blocked, "");
    RunOptions options;
    options.env["TMPDIR"] = blocked.string();
    const RunResult result = runPlr(home, {"replay", flowPath().string()}, options);
    EXPECT_EQ(result.status, 1);  // latest.txt still needs the screenshot directory
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    std::size_t found = 0;
    // Each matching file in /tmp is checked and removed, because it outlives the temporary home.
    // Exactly one must have been written.
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().rfind("plr-replay-" + tab + "-", 0) != 0) continue;
        ++found;
        struct stat info{};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(entry.path()), std::string("\x89PNG\r\n\x1a\n", 8));
        fs::remove(entry.path());
    }
    EXPECT_EQ(found, 1u);
}

TEST_F(ReplayTest, ReplayedStepsAreNotRecorded) {
    const fs::path log = home.stateDir() / "recording-X.jsonl";
    // A recording is active for tab 5 with an empty log. The replayed "type" on that same tab must
    // leave the log empty.
    writeFile(home.stateDir() / "recording.json", json({{"tabId", 5}, {"logPath", log.string()}}).dump());
    writeFile(log, "");
    gateway.on("type_tab", Reply::result(true));
    writeFlow(R"({"tabId":5,"steps":[{"op":"type","text":"1"}]})");
    EXPECT_EQ(replay().status, 0);
    EXPECT_EQ(readFile(log), "");
}

// Twenty steps of 200000 characters each make a flow of about four megabytes. All of it must be
// read, sent and summarised.
TEST_F(ReplayTest, ALargeFlowRunsWhole) {
    gateway.on("type_tab", Reply::result(nullptr));
    json steps = json::array();
    const std::string text(200000, 'x');
    for (int i = 0; i < 20; ++i) steps.push_back({{"op", "type"}, {"text", text}});
    writeFlow(json({{"tabId", 5}, {"steps", steps}}).dump());
    const RunResult result = replay();
    // Only the first 200 bytes of stderr are shown, since the output could be large.
    ASSERT_EQ(result.status, 0) << result.err.substr(0, 200);
    EXPECT_EQ(json::parse(result.out)["results"].size(), 20u);
    EXPECT_EQ(gateway.count("type_tab"), 20u);
}

} // namespace
} // namespace plr::test
