// tabs, inspect and audit against a scripted gateway.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

namespace plr::test {
namespace {

using nlohmann::json;

// Checks the JSON and text that tabs, inspect and audit print from a FakeGateway's scripted
// replies, along with the requests plr sends. tabs numbers the tabs t1, t2, ... in list order,
// replacing any ref the gateway sent; inspect asks for status and then list_tabs and merges the
// two replies. A listing with no usable tab yields this guidance text with status 0 rather than an
// error. A second TempHome with no gateway shows which error wins when the gateway is missing.
const char* const shareGuidance =
    "共有中のタブがありません。Chrome で対象タブを開き、PLR 拡張機能のアイコンから「このタブを共有」を有効にしてください。";

// The extra members (active, windowId and a gateway "ref") show which members the full output
// keeps and that the gateway's ref is overwritten.
const json twoTabs = json::array({
    {{"tabId", 11}, {"url", "https://a.example/x"}, {"title", "Alpha"}, {"active", true}, {"ref", "stale"}},
    {{"tabId", 22}, {"url", "https://b.example/"}, {"title", "Beta"}, {"windowId", 3}},
});

class GatewayState : public ::testing::Test {
protected:
    TempHome home;
    FakeGateway gateway{home.socketPath()};

    RunResult run(const std::vector<std::string>& args) { return runPlr(home, args); }
};

TEST_F(GatewayState, TabsNumbersTheListAndKeepsEveryMember) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    const RunResult result = run({"tabs"});
    ASSERT_EQ(result.status, 0) << result.err;
    json expected = twoTabs;
    // The refs follow list position, so the gateway's "stale" value is replaced.
    expected[0]["ref"] = "t1";
    expected[1]["ref"] = "t2";
    EXPECT_EQ(json::parse(result.out), expected);
    // A plain tabs request sends no params member at all.
    EXPECT_EQ(gateway.requests()[0].count("params"), 0u);

    const RunResult compact = run({"tabs", "--compact"});
    // The compact form keeps only ref, tabId, title and url, dropping active and windowId.
    EXPECT_EQ(json::parse(compact.out),
              json::parse(R"([{"ref":"t1","tabId":11,"title":"Alpha","url":"https://a.example/x"},
                              {"ref":"t2","tabId":22,"title":"Beta","url":"https://b.example/"}])"));
}

TEST_F(GatewayState, TabsTextFormOneLinePerTab) {
    gateway.on("list_tabs", Reply::result(json::array({
                                {{"tabId", 11}, {"url", "https://a.example/x"}, {"title", "Alpha"}},
                                {{"tabId", 22}, {"url", "u"}},
                            })));
    const RunResult result = run({"tabs", "--format", "text"});
    EXPECT_EQ(result.status, 0);
    // Each text line is ref, tabId, the title in brackets and the url, separated by tabs. A
    // missing title shows as "[]".
    EXPECT_EQ(result.out, "t1\t11\t[Alpha]\thttps://a.example/x\nt2\t22\t[]\tu\n");
}

TEST_F(GatewayState, EmptyListsCarryShareGuidanceAndSucceed) {
    // Every one of these listings counts as no tabs, even the array that holds an object with a
    // tabId next to a bare number.
    for (const json& listing : {json::array(), json::object(), json(nullptr), json::array({1, {{"tabId", 2}}})}) {
        gateway.on("list_tabs", Reply::result(listing));
        const RunResult asJSON = run({"tabs"});
        EXPECT_EQ(asJSON.status, 0);
        // tabs points to "plr status" as the next command, whereas inspect in the same situation
        // points to "plr tabs --compact".
        EXPECT_EQ(asJSON.out, std::string("{\n  \"nextCommand\" : \"plr status\",\n  \"permittedTabCount\" : 0,\n  "
                                          "\"tabs\" : [],\n  \"userMessage\" : \"") +
                                  shareGuidance + "\"\n}\n")
            << listing.dump();
        const RunResult asText = run({"tabs", "--format", "text", "--compact"});
        EXPECT_EQ(asText.status, 0);
        EXPECT_EQ(asText.out, "No permitted tabs.\n"
                              "Open Chrome, click the PLR extension icon on the target tab, and choose "
                              "\"このタブを共有\".\nThen run: plr tabs --compact\n");
    }
}

TEST_F(GatewayState, FormatIsCheckedOnlyAfterTheGatewayAnswered) {
    gateway.on("list_tabs", Reply::result(twoTabs));
    for (const char* format : {"JSON", "", "markdown"}) {
        const RunResult result = run({"tabs", "--format", format});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "{\n  \"error\" : \"bad_format\",\n  \"message\" : \"--format must be json or text\"\n}\n");
    }
    // Each rejected format still cost a list_tabs request.
    EXPECT_EQ(gateway.count("list_tabs"), 3u);

    TempHome noGateway;
    // With no gateway running, the missing gateway is reported before the bad format is noticed.
    const RunResult absent = runPlr(noGateway, {"tabs", "--format", "JSON"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(json::parse(absent.err)["error"], "gateway_not_running");
}

TEST_F(GatewayState, InspectMergesStatusWithCountsAndCompactTabs) {
    // The reply's own "tabs" and "permittedTabCount" must be replaced by computed values.
    // extensionCount is the length of extensions, here 2, and version passes through unchanged.
    gateway.on("status", Reply::result({{"extensions", json::array({json::object(), json::object()})},
                                        {"version", 3},
                                        {"tabs", "replaced"},
                                        {"permittedTabCount", 99}}));
    gateway.on("list_tabs", Reply::result(json::array({twoTabs[1]})));
    const RunResult result = run({"inspect"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), json::parse(R"({"extensionCount":2,"extensions":[{},{}],"permittedTabCount":1,
        "tabs":[{"ref":"t1","tabId":22,"title":"Beta","url":"https://b.example/"}],"version":3})"));

    const RunResult full = run({"inspect", "--full"});
    json fullTab = twoTabs[1];
    fullTab["ref"] = "t1";
    EXPECT_EQ(json::parse(full.out)["tabs"], json::array({fullTab}));
    const auto requests = gateway.requests();
    // Two inspect runs make four requests, and each run sends status before list_tabs.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["method"], "status");
    EXPECT_EQ(requests[1]["method"], "list_tabs");
}

TEST_F(GatewayState, InspectWithoutTabsOrObjectStatus) {
    // A status reply that is not an object contributes nothing, so only the counts, the empty tabs
    // and the guidance remain.
    gateway.on("status", Reply::result("not an object"));
    gateway.on("list_tabs", Reply::result(json::array()));
    const RunResult result = run({"inspect"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), json({{"extensionCount", 0},
                                             {"permittedTabCount", 0},
                                             {"tabs", json::array()},
                                             {"userMessage", shareGuidance},
                                             {"nextCommand", "plr tabs --compact"}}));
}

TEST_F(GatewayState, InspectStopsWhenStatusFails) {
    // The gateway error's code and message are printed as error and message with status 1, and
    // list_tabs is never requested.
    gateway.on("status", Reply::error({{"code", "busy"}, {"message", "try later"}}));
    const RunResult result = run({"inspect"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(json::parse(result.err), json({{"error", "busy"}, {"message", "try later"}}));
    EXPECT_EQ(gateway.count("list_tabs"), 0u);
}

TEST_F(GatewayState, AuditSendsLinesUncheckedAndPrintsTheResult) {
    gateway.on("audit", Reply::result(json::array({{{"method", "read_tab"}}})));
    const std::vector<std::pair<std::vector<std::string>, json>> cases = {
        {{"audit"}, 50}, {{"audit", "--lines", "0"}, 0}, {{"audit", "--lines=-3"}, -3}, {{"audit", "--lines", "7"}, 7}};
    for (const auto& [args, lines] : cases) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "[\n  {\n    \"method\" : \"read_tab\"\n  }\n]\n");
        // Only the most recent request is checked, which is the one this case's run sent.
        EXPECT_EQ(gateway.requests().back()["params"], json({{"lines", lines}}));
    }
}

} // namespace
} // namespace plr::test
