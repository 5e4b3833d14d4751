// A recording made the way a user makes one (record in the background, tab commands from other
// plr processes, Ctrl+C), then replayed: the gateway must see the same calls again.
#include "tests/e2e/BackgroundPlr.hpp"
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <set>
#include <thread>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a real recording end to end: a BackgroundPlr runs `plr record` while separate plr
// processes send tab commands to a FakeGateway, then SIGINT stops the recorder and the flow file
// it wrote is checked and replayed. The fixture scripts the gateway so that list_tabs returns
// these two tabs and every action method echoes its own name. Recorded and replayed calls are then
// compared as (method, params) pairs taken from the gateway's request log. The second test runs
// sixteen agents at once and checks that each of their clicks appears in the recording exactly
// once and in that agent's order.
const json twoTabs = json::array({
    {{"tabId", 11}, {"url", "https://a.example/x"}, {"title", "Alpha"}},
    {{"tabId", 22}, {"url", "https://b.example/"}, {"title", "Beta"}},
});

class FlowRoundTrip : public ::testing::Test {
protected:
    // Replies are registered before any test body runs, so the recorder's startup requests and
    // every later command find an answer. Because each action reply carries its method name, a
    // replay result can be matched to the call that produced it; the last replay result expects
    // "wait_tab".
    FlowRoundTrip() {
        gateway.on("list_tabs", Reply::result(twoTabs));
        for (const char* method : {"read_tab", "click_tab", "fill_tab", "replace_tab", "type_tab", "key_tab",
                                   "navigate_tab", "scroll_tab", "drag_tab", "upload_tab", "wait_tab"})
            gateway.on(method, Reply::result({{"ok", true}, {"method", method}}));
        // The screenshot reply carries a data URL, which gives plr image data to save at the --out
        // path.
        gateway.on("screenshot_tab", Reply::result({{"dataUrl", "data:image/png;base64,iVBORw0KGgo="}}));
    }

    // The gateway's requests from `from` on, "list_tabs" left out, as (method, params).
    json actionsSince(std::size_t from) const {
        json calls = json::array();
        const auto requests = gateway.requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i]["method"] != "list_tabs") calls.push_back({requests[i]["method"], requests[i]["params"]});
        return calls;
    }

    // ASSERT_EQ inside a void helper returns only from this helper, not from the test, so a
    // failing command is reported and the test body carries on.
    void plr(const std::vector<std::string>& args) {
        const RunResult result = runPlr(home, args);
        ASSERT_EQ(result.status, 0) << json(args).dump() << "\n" << result.err;
    }

    // Members initialise in declaration order, and both gateway and flowPath read from home, so
    // home must stay declared first.
    TempHome home;
    FakeGateway gateway{home.socketPath()};
    fs::path flowPath = home.root() / "flow.json";
};

TEST_F(FlowRoundTrip, EveryRecordableOpIsRecordedAndReplayedWithTheSameParameters) {
    // The upload file must exist before the upload command runs. Its recorded step holds the
    // expanded absolute path, while the screenshot's "~/shot.png" is recorded as typed.
    writeFile(home.home() / "upload.txt", "payload");
    // The glob is upper case and tab 11's URL is lower case, yet the recording still resolves tab
    // 11, so the match does not depend on case.
    BackgroundPlr record(home, {"record", "--match-url", "*A.EXAMPLE*", "--out", flowPath.string()});
    // Commands are held back until the recorder has printed two lines. The request count is taken
    // only after that, so the recorder's own startup requests are left out.
    record.waitForLines(2);
    const std::size_t firstAction = gateway.requests().size();

    plr({"read", "11", "--selector", "main", "--format", "markdown", "--keep-images"});
    plr({"screenshot", "11", "--out", "~/shot.png", "--x", "1", "--y", "2", "--width", "30", "--height", "40"});
    // "t1" is a short ref for the first listed tab, so this click is recorded under tab 11.
    plr({"click", "t1", "--selector", "#go"});
    plr({"click", "11", "--x", "10.5", "--y", "20"});
    plr({"fill", "11", "--selector", "#q", "--value", "a/b"});
    plr({"replace", "11", "--selector", "#r", "--html", "<p>x</p>"});
    plr({"type", "11", "hello", "world"});
    plr({"type", "22", "another", "tab"});
    // The title glob "alpha" selects the tab titled "Alpha", so it resolves to tab 11 and this key
    // press is recorded.
    plr({"key", "--match-title", "alpha", "Enter", "--modifiers", "ctrl, shift"});
    plr({"navigate", "11", "https://a.example/next?q=1"});
    // The equals form keeps "-800" attached to --dy, so it cannot be read as an option of its own.
    plr({"scroll", "11", "--dy=-800", "--dx", "5", "--at-x", "1", "--at-y", "2.5"});
    plr({"drag", "11", "--from-selector", "#a", "--to-selector", "#b"});
    plr({"upload", "11", "--selector", "#f", "--file", "~/upload.txt"});
    plr({"wait", "11", "--selector", "#done", "--hidden", "--timeout", "2500"});
    plr({"wait", "11", "--ms", "300"});
    json original = actionsSince(firstAction);
    // There is one action per command, fifteen in all. Position 7 belongs to the eighth command,
    // the type on tab 22.
    ASSERT_EQ(original.size(), 15u);
    // The command for tab 22 went to the gateway but is not part of the recording.
    ASSERT_EQ(original[7], json::parse(R"(["type_tab",{"tabId":22,"text":"another tab"}])"));
    // The remaining fourteen calls are the ones the recorder should keep and the replay must
    // repeat.
    original.erase(7);

    // SIGINT stands in for Ctrl+C. The recorder must write the flow file and exit with status 0.
    record.sendSignal(SIGINT);
    const RunResult stopped = record.finish();
    ASSERT_EQ(stopped.status, 0) << stopped.err;

    const json flow = json::parse(readFile(flowPath));
    // The seven members are tabId, match, name, out, startedAt, finishedAt and steps.
    EXPECT_EQ(flow.size(), 7u) << flow.dump();
    EXPECT_EQ(flow["tabId"], 11);
    EXPECT_EQ(flow["match"], json::parse(R"({"tabId":11,"url":"*A.EXAMPLE*"})"));
    // No --name was given, yet the flow is named "flow".
    EXPECT_EQ(flow["name"], "flow");
    EXPECT_EQ(flow["out"], flowPath.string());
    EXPECT_TRUE(flow["startedAt"].is_string());
    EXPECT_TRUE(flow["finishedAt"].is_string());
    const std::string uploadPath = (home.home() / "upload.txt").string();
    // Steps carry no tab. Defaults appear explicitly (drag steps 12, a timed wait's timeout
    // 10000), the two type words are joined with a space, and the screenshot coordinates are
    // grouped under "clip".
    const json expectedSteps = json::parse(R"([
        {"op":"read","format":"markdown","selector":"main","keepImages":true},
        {"op":"screenshot","out":"~/shot.png","clip":{"x":1,"y":2,"width":30,"height":40}},
        {"op":"click","selector":"#go"},
        {"op":"click","x":10.5,"y":20},
        {"op":"fill","selector":"#q","value":"a/b"},
        {"op":"replace","selector":"#r","html":"<p>x</p>"},
        {"op":"type","text":"hello world"},
        {"op":"key","key":"Enter","modifiers":"ctrl, shift"},
        {"op":"navigate","url":"https://a.example/next?q=1"},
        {"op":"scroll","dx":5,"dy":-800,"atX":1,"atY":2.5},
        {"op":"drag","fromSelector":"#a","toSelector":"#b","steps":12},
        {"op":"upload","selector":"#f","file":")" + uploadPath + R"("},
        {"op":"wait","selector":"#done","hidden":true,"timeout":2500},
        {"op":"wait","ms":300,"timeout":10000}])");
    ASSERT_EQ(flow["steps"].size(), expectedSteps.size());
    // Steps are compared one by one so that a failure names the index of the step that differs.
    for (std::size_t i = 0; i < expectedSteps.size(); ++i) EXPECT_EQ(flow["steps"][i], expectedSteps[i]) << i;

    // Replayed against the tab the recorded glob finds now.
    const std::size_t firstReplayed = gateway.requests().size();
    // No --tab override is given, so replay has to find the tab again through the recorded match.
    const RunResult replayed = runPlr(home, {"replay", flowPath.string()});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    const auto requests = gateway.requests();
    EXPECT_EQ(requests[firstReplayed]["method"], "list_tabs") << "the recorded glob is resolved again";
    const json again = actionsSince(firstReplayed);
    ASSERT_EQ(again.size(), original.size());
    // The replayed params, including the resolved tabId 11, must equal those the original commands
    // sent.
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(again[i], original[i]) << i;

    const json summary = json::parse(replayed.out);
    EXPECT_EQ(summary["tabId"], 11);
    // There is one result per replayed step, fourteen in all.
    ASSERT_EQ(summary["results"].size(), 14u);
    // The replay writes the screenshot to the home directory, expanding the recorded "~/shot.png".
    EXPECT_EQ(summary["results"][1]["result"], json({{"path", (home.home() / "shot.png").string()}, {"bytes", 8}}));
    // Result indices count from 1, so the fourteenth step, the timed wait, reports index 14.
    EXPECT_EQ(summary["results"][13], json::parse(R"({"index":14,"op":"wait","result":{"ok":true,"method":"wait_tab"}})"));
}

TEST_F(FlowRoundTrip, ConcurrentAgentsLoseNoStep) {
    // This recording names tab 11 directly rather than by a glob.
    BackgroundPlr record(home, {"record", "11", "--out", flowPath.string()});
    record.waitForLines(2);

    constexpr int agents = 16;
#if defined(__SANITIZE_ADDRESS__)
    // Each sanitized plr spends tens of milliseconds starting up; fewer rounds keep the same
    // contention (every agent at once) within the test's time limit on two busy cores.
    int commandsEach = 8;
#else
    int commandsEach = 100;
#endif
    // Under a wrapper such as valgrind a plr takes about a second.
    if (const char* wrapper = std::getenv("PLR_TEST_WRAPPER"); wrapper && *wrapper) commandsEach = 3;
    std::vector<std::thread> threads;
    // Each thread increments only its own element, so no two threads write the same int.
    std::vector<int> failures(agents, 0);
    for (int agent = 0; agent < agents; ++agent) {
        // agent is captured by value because the loop variable changes while the threads are still
        // running.
        threads.emplace_back([&, agent] {
            for (int i = 0; i < commandsEach; ++i) {
                // The selector encodes the agent and the sequence number, for example "#a3-7", so
                // each recorded step can be traced back to its sender.
                const std::string selector = "#a" + std::to_string(agent) + "-" + std::to_string(i);
                if (runPlr(home, {"click", "11", "--selector", selector}).status != 0) ++failures[agent];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int agent = 0; agent < agents; ++agent) EXPECT_EQ(failures[agent], 0) << agent;

    record.sendSignal(SIGINT);
    const RunResult stopped = record.finish();
    ASSERT_EQ(stopped.status, 0) << stopped.err;

    const json steps = json::parse(readFile(flowPath))["steps"];
    // With the default counts this is 16 × 100 = 1600 steps.
    ASSERT_EQ(steps.size(), static_cast<std::size_t>(agents * commandsEach));
    std::set<std::string> selectors;
    std::vector<int> nextOfAgent(agents, 0);
    for (const json& step : steps) {
        // Each step must contain only op and selector, with no tab member.
        ASSERT_EQ(step.size(), 2u) << step.dump();
        ASSERT_EQ(step["op"], "click");
        const std::string selector = step["selector"];
        selectors.insert(selector);
        // Each agent's own steps keep their order.
        const auto dash = selector.find('-');
        // For "#a3-7", dash is 3, so substr(2, 1) is "3" and substr(4) is "7".
        const int agent = std::stoi(selector.substr(2, dash - 2));
        // nextOfAgent requires each agent's numbers to appear as 0, 1, 2, ... with no gap or
        // reordering.
        EXPECT_EQ(std::stoi(selector.substr(dash + 1)), nextOfAgent[agent]++) << selector;
    }
    // A set no smaller than the step list means no selector was recorded twice. Together with the
    // count check, every click was recorded exactly once.
    EXPECT_EQ(selectors.size(), steps.size());
}

} // namespace
} // namespace plr::test
