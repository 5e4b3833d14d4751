// The interaction commands against a scripted gateway: what each sends, what it journals, and
// where on its road each check is made.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/GatewayProcess.hpp"
#include "tests/support/PlrRunner.hpp"
#include "tests/support/RawExchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

const json threeTabs = json::array({
    {{"tabId", 11}, {"url", "https://a.example/"}, {"title", "Alpha report"}},
    {{"tabId", 22}, {"url", "https://b.example/"}, {"title", "Beta report"}},
    {{"tabId", 33}, {"url", "https://c.example/"}, {"title", "Gamma"}},
});

const json okResult = {{"ok", true}, {"path", "/x"}};
const char* const okPrinted = "{\n  \"ok\" : true,\n  \"path\" : \"\\/x\"\n}\n";

const char* const gatewayMethods[] = {"click_tab", "fill_tab",   "replace_tab", "type_tab",   "key_tab",   "navigate_tab",
                                      "scroll_tab", "drag_tab", "upload_tab",  "wait_tab", "revoke_tab"};

// A gateway that lists three tabs and answers every interaction method, and a recording of
// tab 7 (or of whichever tab a test names) whose log the tests read back.
class Interaction : public ::testing::Test {
protected:
    // Every interaction method is answered before any test body runs, and record(7) makes tab 7
    // the recorded tab, so commands on tab 7 journal unless a test says otherwise.
    Interaction() {
        gateway.on("list_tabs", Reply::result(threeTabs));
        for (const char* method : gatewayMethods) gateway.on(method, Reply::result(okResult));
        record(7);
    }

    // Points recording.json at the log file and truncates that log, so journal() starts empty and
    // each test compares against a known start.
    void record(std::int64_t tabId) {
        writeFile(home.stateDir() / "recording.json",
                  json{{"tabId", tabId}, {"logPath", logPath().string()}}.dump());
        writeFile(logPath(), "");
    }

    fs::path logPath() const { return home.stateDir() / "recording-1.jsonl"; }
    std::string journal() const { return readFile(logPath()); }

    // All runs share the fixture's home, so plr sees the same state directory and socket as the
    // fake gateway.
    RunResult run(const Words& args, const RunOptions& options = {}) { return runPlr(home, args, options); }

    // The requests other than "list_tabs".
    std::vector<json> actions() const {
        // Only non-listing requests are kept, so tests can count the actions actually sent apart
        // from tab resolution.
        std::vector<json> found;
        for (const json& request : gateway.requests())
            if (request.value("method", "") != "list_tabs") found.push_back(request);
        return found;
    }

    // Declared before gateway on purpose: members are built in declaration order, so home exists
    // when gateway takes home.socketPath().
    TempHome home;
    FakeGateway gateway{home.socketPath()};
};

// Builds the journal form of a path, where each '/' is written as "\/"; e.g. "/tmp/h" becomes
// "\/tmp\/h". The upload case needs it because the sent file path is absolute and holds slashes.
std::string slashesEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

struct SentCase {
    Words args;
    const char* method;
    json params;              // exactly what must be sent
    std::string journalLine;  // exactly what the recording gets, without the line feed
};

// Every command with a numeric tab: one request, no listing, the gateway's result printed, and
// the journal line written before the output.
TEST_F(Interaction, EachCommandSendsItsParametersAndJournalsItsStep) {
    // receipt.pdf sits under home so "~/receipt.pdf" is sent as its expanded absolute path;
    // rel.txt and the relative symlink link.txt are sent as typed, the link not followed.
    const fs::path file = home.home() / "receipt.pdf";
    writeFile(file, "%PDF");
    writeFile(home.root() / "rel.txt", "x");
    fs::create_symlink("rel.txt", home.root() / "link.txt");
    // The snippet holds a non-ASCII character and a line feed, which must reach both the request
    // and the journal unchanged.
    writeFile(home.home() / "snippet.html", "<p>é\n</p>");

    // Journal keys come out sorted and slashes escaped; the journal uses dx/dy where the wire uses
    // deltaX/deltaY. An empty journalLine means nothing is appended: tab 42 is not recorded and
    // revoke never journals. type joins its words with single spaces, so an empty middle word
    // gives "a  b"; key and navigate use only their first word. Defaults: scroll 0/0, drag 12
    // steps, wait 10000 ms and hidden false. With both --selector and --ms, wait sends the
    // selector but still journals ms.
    const std::vector<SentCase> cases = {
        {{"click", "7", "--selector", "#go"}, "click_tab", {{"tabId", 7}, {"selector", "#go"}},
         R"({"op":"click","selector":"#go"})"},
        {{"click", "7", "--id", "3", "--all", "--grid", "10x10", "--limit", "80"}, "click_tab",
         {{"tabId", 7}, {"id", 3}, {"all", true}, {"grid", "10x10"}, {"limit", 80}},
         R"({"all":true,"grid":"10x10","id":3,"limit":80,"op":"click"})"},
        {{"click", "7", "--id", "0"}, "click_tab", {{"tabId", 7}, {"id", 0}}, R"({"id":0,"op":"click"})"},
        {{"click", "7", "--selector", "a", "--x", "10"}, "click_tab", {{"tabId", 7}, {"selector", "a"}, {"x", 10}},
         R"({"op":"click","selector":"a","x":10})"},
        {{"click", "7", "--x", "12.5", "--y=-3"}, "click_tab", {{"tabId", 7}, {"x", 12.5}, {"y", -3}},
         R"({"op":"click","x":12.5,"y":-3})"},
        {{"click", "7", "--selector", ""}, "click_tab", {{"tabId", 7}, {"selector", ""}},
         R"({"op":"click","selector":""})"},
        {{"fill", "7", "--selector", "#q", "--value", "a/b"}, "fill_tab",
         {{"tabId", 7}, {"selector", "#q"}, {"value", "a/b"}}, R"({"op":"fill","selector":"#q","value":"a\/b"})"},
        {{"fill", "7", "--value", "", "--selector", "#q"}, "fill_tab", {{"tabId", 7}, {"selector", "#q"}, {"value", ""}},
         R"({"op":"fill","selector":"#q","value":""})"},
        {{"replace", "7", "--selector", "#logo", "--html", "<b>★</b>"}, "replace_tab",
         {{"tabId", 7}, {"selector", "#logo"}, {"html", "<b>★</b>"}},
         R"({"html":"<b>★<\/b>","op":"replace","selector":"#logo"})"},
        {{"replace", "7", "--selector", "#logo", "--html", ""}, "replace_tab",
         {{"tabId", 7}, {"selector", "#logo"}, {"html", ""}}, R"({"html":"","op":"replace","selector":"#logo"})"},
        {{"replace", "7", "--selector", "#logo", "--html-file", "~/snippet.html"}, "replace_tab",
         {{"tabId", 7}, {"selector", "#logo"}, {"html", "<p>é\n</p>"}},
         R"({"html":"<p>é\n<\/p>","op":"replace","selector":"#logo"})"},
        {{"upload", "7", "--selector", "#f", "--file", "~/receipt.pdf"}, "upload_tab",
         {{"tabId", 7}, {"selector", "#f"}, {"file", file.string()}},
         R"({"file":")" + slashesEscaped(file.string()) + R"(","op":"upload","selector":"#f"})"},
        {{"upload", "7", "--selector", "#f", "--file", "rel.txt"}, "upload_tab",
         {{"tabId", 7}, {"selector", "#f"}, {"file", "rel.txt"}}, R"({"file":"rel.txt","op":"upload","selector":"#f"})"},
        {{"upload", "7", "--selector", "#f", "--file", "link.txt"}, "upload_tab",
         {{"tabId", 7}, {"selector", "#f"}, {"file", "link.txt"}}, R"({"file":"link.txt","op":"upload","selector":"#f"})"},
        {{"type", "42", "a", "", "b"}, "type_tab", {{"tabId", 42}, {"text", "a  b"}}, ""},
        {{"type", "7", "hello"}, "type_tab", {{"tabId", 7}, {"text", "hello"}}, R"({"op":"type","text":"hello"})"},
        {{"key", "7", "Enter"}, "key_tab", {{"tabId", 7}, {"key", "Enter"}}, R"({"key":"Enter","op":"key"})"},
        {{"key", "7", "Enter", "Space"}, "key_tab", {{"tabId", 7}, {"key", "Enter"}}, R"({"key":"Enter","op":"key"})"},
        {{"key", "7", "", "--modifiers", "cmd, shift"}, "key_tab",
         {{"tabId", 7}, {"key", ""}, {"modifiers", {"cmd", "shift"}}},
         R"({"key":"","modifiers":"cmd, shift","op":"key"})"},
        {{"key", "7", "a", "--modifiers", ""}, "key_tab", {{"tabId", 7}, {"key", "a"}, {"modifiers", json::array()}},
         R"({"key":"a","modifiers":"","op":"key"})"},
        {{"navigate", "7", "https://x.example/a?b=c", "ignored"}, "navigate_tab",
         {{"tabId", 7}, {"url", "https://x.example/a?b=c"}}, R"({"op":"navigate","url":"https:\/\/x.example\/a?b=c"})"},
        {{"scroll", "7"}, "scroll_tab", {{"tabId", 7}, {"deltaX", 0}, {"deltaY", 0}}, R"({"dx":0,"dy":0,"op":"scroll"})"},
        {{"scroll", "7", "--dy", "800", "--dx", "0.5"}, "scroll_tab", {{"tabId", 7}, {"deltaX", 0.5}, {"deltaY", 800}},
         R"({"dx":0.5,"dy":800,"op":"scroll"})"},
        {{"scroll", "7", "--dy", "-800", "--dx=-2", "--at-x", "1200"}, "scroll_tab",
         {{"tabId", 7}, {"deltaX", -2}, {"deltaY", -800}, {"atX", 1200}},
         R"({"atX":1200,"dx":-2,"dy":-800,"op":"scroll"})"},
        {{"scroll", "7", "--at-y", "1e3"}, "scroll_tab", {{"tabId", 7}, {"deltaX", 0}, {"deltaY", 0}, {"atY", 1000}},
         R"({"atY":1000,"dx":0,"dy":0,"op":"scroll"})"},
        {{"drag", "7", "--from-selector", "#a", "--to-selector", "#b"}, "drag_tab",
         {{"tabId", 7}, {"steps", 12}, {"fromSelector", "#a"}, {"toSelector", "#b"}},
         R"({"fromSelector":"#a","op":"drag","steps":12,"toSelector":"#b"})"},
        {{"drag", "7", "--from-x", "1", "--from-y", "-2", "--to-x=3.5", "--to-y", "4", "--steps", "30"}, "drag_tab",
         {{"tabId", 7}, {"steps", 30}, {"fromX", 1}, {"fromY", -2}, {"toX", 3.5}, {"toY", 4}},
         R"({"fromX":1,"fromY":-2,"op":"drag","steps":30,"toX":3.5,"toY":4})"},
        {{"drag", "7", "--from-selector", "", "--to-selector", "", "--from-x", "5", "--steps", "-1"}, "drag_tab",
         {{"tabId", 7}, {"steps", -1}, {"fromSelector", ""}, {"toSelector", ""}, {"fromX", 5}},
         R"({"fromSelector":"","fromX":5,"op":"drag","steps":-1,"toSelector":""})"},
        {{"wait", "7", "--selector", ".loaded"}, "wait_tab",
         {{"tabId", 7}, {"timeoutMs", 10000}, {"selector", ".loaded"}, {"hidden", false}},
         R"({"op":"wait","selector":".loaded","timeout":10000})"},
        {{"wait", "7", "--selector", ".spinner", "--hidden", "--timeout", "30000"}, "wait_tab",
         {{"tabId", 7}, {"timeoutMs", 30000}, {"selector", ".spinner"}, {"hidden", true}},
         R"({"hidden":true,"op":"wait","selector":".spinner","timeout":30000})"},
        {{"wait", "7", "--ms", "1500"}, "wait_tab", {{"tabId", 7}, {"timeoutMs", 10000}, {"sleepMs", 1500}},
         R"({"ms":1500,"op":"wait","timeout":10000})"},
        {{"wait", "7", "--selector", "h1", "--ms", "1500"}, "wait_tab",
         {{"tabId", 7}, {"timeoutMs", 10000}, {"selector", "h1"}, {"hidden", false}},
         R"({"ms":1500,"op":"wait","selector":"h1","timeout":10000})"},
        {{"wait", "7", "--hidden", "--ms", "0"}, "wait_tab", {{"tabId", 7}, {"timeoutMs", 10000}, {"sleepMs", 0}},
         R"({"ms":0,"op":"wait","timeout":10000})"},
        {{"revoke", "7"}, "revoke_tab", {{"tabId", 7}}, ""},
    };

    // Running total of gateway requests; each case must add exactly one.
    std::size_t handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        // Snapshot taken so only the line this case appends is compared.
        const std::string before = journal();
        const RunResult result = run(c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, okPrinted);
        EXPECT_EQ(result.err, "");
        const auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), handled + 1) << "a numeric tab needs no listing";
        EXPECT_EQ(requests.back()["method"], c.method);
        EXPECT_EQ(requests.back()["params"], c.params);
        // The journal must already hold the line when the run returns, since the comparison
        // happens right after the process exits.
        EXPECT_EQ(journal(), c.journalLine.empty() ? before : before + c.journalLine + "\n");
        // Resynced from the gateway so a failed count in one case does not shift every later case.
        handled = requests.size();
    }
}

TEST_F(Interaction, HelpListsTheCommandsInTheirPlacesWithTheirTexts) {
    // No arguments prints the root help text.
    const RunResult root = run({});
    std::size_t position = 0;
    // Each name must be found after the previous hit, which enforces the listed order; the search
    // text "\n  name " anchors the name at an indented line start and needs a trailing space, so
    // "key" cannot match inside another word.
    for (const char* name : {"inspect", "click", "fill", "replace", "type", "key", "navigate", "scroll", "drag", "upload",
                             "wait", "revoke", "audit"}) {
        const auto found = root.out.find(std::string("\n  ") + name + " ", position);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in:\n" << root.out;
        position = found;
    }
    const RunResult wait = run({"help", "wait"});
    // Two consecutive example lines of the wait help, checked as one string so their order and
    // alignment are fixed.
    EXPECT_NE(wait.out.find("--ms 1500                       # 1.5s 待つだけ\n  plr wait 445 --selector \"h1\" "
                            "--timeout 30000 # 30s タイムアウト"),
              std::string::npos)
        << wait.out;
    const RunResult scroll = run({"scroll", "--help"});
    // The scroll help must list --dy before --dx.
    EXPECT_LT(scroll.out.find("--dy"), scroll.out.find("--dx"));
    EXPECT_NE(scroll.out.find("  plr scroll 328 --dy -800             # 800px 上に\n"), std::string::npos);
    EXPECT_NE(run({"help", "replace"}).out.find("--html-file ./replacement.html"), std::string::npos);
    EXPECT_NE(run({"help", "key"}).out.find("modifiers をカンマ区切り (alt,ctrl,cmd,shift)"), std::string::npos);
    // Help output never contacts the gateway.
    EXPECT_TRUE(gateway.requests().empty());
}

// ---- Where on the road each check is made

TEST_F(Interaction, ClickAndDragCheckTheirTargetOnlyAfterTheTabIsResolved) {
    // The exact objects printed when click or drag is given no usable target.
    const json clickError = {{"error", "bad_params"}, {"message", "specify --selector, --id, or both --x and --y"}};
    const json dragError = {{"error", "bad_params"},
                            {"message", "Specify --from-selector/--to-selector or --from-x/--from-y/--to-x/--to-y."}};
    struct Case {
        Words args;
        std::string error;  // the "error" code printed
        // How many list_tabs calls this case adds: one for a t-ref, which needs the listing to
        // resolve, and none for a numeric tab.
        std::size_t listings;
    };
    // "click t1" still ends in bad_params but only after one listing, proving the tab is resolved
    // before the target check. --x or --y alone is not a target, nor are --all, --grid and --limit
    // without one. A bare "click" fails before any listing, and "wait t9" reports the missing tab
    // before its own mode check.
    const std::vector<Case> cases = {
        {{"click", "t1"}, "bad_params", 1},
        {{"click", "5"}, "bad_params", 0},
        {{"click", "5", "--x", "10"}, "bad_params", 0},
        {{"click", "5", "--y", "10"}, "bad_params", 0},
        {{"click", "5", "--all", "--grid", "2x2", "--limit", "3"}, "bad_params", 0},
        {{"click", "t99"}, "tab_ref_not_found", 1},
        {{"click"}, "tab_required", 0},
        {{"drag", "t1", "--from-selector", "#a"}, "bad_params", 1},
        {{"drag", "5"}, "bad_params", 0},
        {{"drag", "5", "--from-x", "1", "--from-y", "2", "--to-x", "3"}, "bad_params", 0},
        {{"drag", "5", "--from-selector", "#a", "--to-x", "3", "--to-y", "4"}, "bad_params", 0},
        {{"drag", "t9"}, "tab_ref_not_found", 1},
        {{"wait", "t9"}, "tab_ref_not_found", 1},
    };
    // Cumulative expected listings, since the gateway counts across all runs.
    std::size_t listings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        const json printed = json::parse(result.err);
        EXPECT_EQ(printed["error"], c.error);
        if (c.error == "bad_params") {
            // For bad_params the whole object, message included, must match.
            EXPECT_EQ(printed, c.args[0] == "click" ? clickError : dragError);
        }
        listings += c.listings;
        EXPECT_EQ(gateway.count("list_tabs"), listings);
    }
    // None of these cases sends an action or journals anything.
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(journal(), "");
}

TEST_F(Interaction, WaitWithoutAModeIsAPlainLineAfterResolution) {
    // Neither --hidden nor --timeout counts as a mode. The error is a plain text line, not JSON,
    // and only the "t2" case lists tabs, which is why the total afterwards is one.
    for (const Words& args : {Words{"wait", "5"}, Words{"wait", "5", "--hidden", "--timeout", "3"}, Words{"wait", "t2"}}) {
        SCOPED_TRACE(json(args).dump());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "specify --selector or --ms\n");
    }
    EXPECT_EQ(gateway.count("list_tabs"), 1u);
    EXPECT_TRUE(actions().empty());
}

// No fixture: each case gets a fresh home with no gateway. Exit status 64 and the "Error: " prefix
// come from argument parsing, and the absent support directory shows nothing after parsing ran.
// Rejected values include a fractional id, "+-5", an incomplete exponent "1e", "1.0" for an
// integer, an empty number and --modifiers without a value.
TEST(InteractionChecks, TheParserRejectsMissingRequiredOptionsAndValuesThatAreNotNumbers) {
    for (const Words& args : {Words{"fill", "7", "--selector", "a"}, Words{"fill", "7", "--value", "v"},
                              Words{"replace", "7", "--html", "h"}, Words{"upload", "7", "--file", "f"},
                              Words{"upload", "7", "--selector", "s"}, Words{"click", "7", "--id", "3.5"},
                              Words{"click", "7", "--x", "abc", "--y", "1"}, Words{"click", "7", "--limit", "+-5"},
                              Words{"scroll", "7", "--dy", "1e"}, Words{"drag", "7", "--steps", "1.0"},
                              Words{"wait", "7", "--ms", ""}, Words{"wait", "7", "--timeout", "ten"},
                              Words{"key", "7", "k", "--modifiers"}, Words{"revoke", "7", "--all"}}) {
        SCOPED_TRACE(json(args).dump());
        TempHome home;
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
        EXPECT_FALSE(fs::exists(home.supportDir())) << "no command body ran";
    }
}

// Every failure here must happen before the support directory, which holds the socket path, is
// created.
TEST(InteractionChecks, ReplaceAndUploadCheckTheirInputBeforeTakingTheSocketPath) {
    TempHome home;
    // These bytes are not valid UTF-8, as the expected error for this file states.
    writeFile(home.root() / "bad.html", std::string("<p>\xC3\x28</p>"));
    fs::create_directories(home.root() / "folder");
    // A symlink whose target does not exist, so it must count as a missing file.
    fs::create_symlink(home.root() / "nowhere", home.root() / "dangling");
    const json replaceError = {{"error", "bad_params"}, {"message", "Pass exactly one of --html or --html-file."}};
    const auto uploadError = [](const std::string& path) {
        return json{{"error", "file_not_found"},
                    {"message", "File does not exist: " + path},
                    {"userMessage", "指定されたファイルが見つかりません。パスを確認してから再実行してください。"}};
    };
    struct Case {
        Words args;
        json printed;           // the error object, or null for an "Error: " line
        std::string errPrefix;  // for the "Error: " line
    };
    const std::string root = home.root().string();
    // Giving neither --html nor --html-file fails even with the ref "t0", before any resolution;
    // an empty --html still counts as given. For upload a missing file, a directory and a dangling
    // link all report file_not_found, and a "~/" path is reported expanded.
    const std::vector<Case> cases = {
        {{"replace", "t0", "--selector", "a"}, replaceError, ""},
        {{"replace", "7", "--selector", "a", "--html", "", "--html-file", "x"}, replaceError, ""},
        {{"replace", "t0", "--selector", "a", "--html-file", "missing.html"}, nullptr,
         "Error: The file missing.html could not be opened: No such file or directory\n"},
        {{"replace", "7", "--selector", "a", "--html-file", "folder"}, nullptr, "Error: The file folder could not be read: "},
        {{"replace", "7", "--selector", "a", "--html-file", "bad.html"}, nullptr,
         "Error: The file bad.html is not valid UTF-8 text\n"},
        {{"upload", "t0", "--selector", "a", "--file", "missing.pdf"}, uploadError("missing.pdf"), ""},
        {{"upload", "7", "--selector", "a", "--file", "folder"}, uploadError("folder"), ""},
        {{"upload", "7", "--selector", "a", "--file", "dangling"}, uploadError("dangling"), ""},
        {{"upload", "7", "--selector", "a", "--file", "~/none"}, uploadError((home.home() / "none").string()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        const RunResult result = runPlr(home, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // For the "Error: " cases only the prefix is compared, because the tail of the "could not
        // be read" message comes from the operating system.
        if (c.printed.is_null()) {
            EXPECT_EQ(result.err.rfind(c.errPrefix, 0), 0u) << result.err;
        } else {
            EXPECT_EQ(json::parse(result.err), c.printed);
        }
        EXPECT_FALSE(fs::exists(home.supportDir())) << "the socket path was taken";
    }
}

// These errors appear after the support directory exists but before any gateway contact, as no
// gateway runs and none of them is gateway_not_running.
TEST(InteractionChecks, TypeKeyAndNavigateCheckTheirWordsRightAfterTakingTheSocketPath) {
    struct Case {
        Words args;
        json printed;
    };
    const auto object = [](const char* code, const char* message) { return json{{"error", code}, {"message", message}}; };
    const json resolverTabRequired = {
        {"error", "tab_required"},
        {"message", "tab ID/ref or --match-url/--match-title is required."},
        {"userMessage", "操作対象のタブを指定してください。`plr tabs --compact` で ref を確認するか、--match-url / "
                        "--match-title を使えます。"},
        {"nextCommand", "plr tabs --compact"}};
    // A lone empty word is taken as the tab with no text, so it gives text_required; "" followed
    // by "hello" passes the word check, and the empty tab word then fails in the resolver with its
    // fuller tab_required object. "--first" alone is not a tab selector, so it gets the usage
    // message.
    const std::vector<Case> cases = {
        {{"type"}, object("tab_required", "Usage: plr type <tab> <text> or plr type --match-url <glob> <text>")},
        {{"type", "--first"}, object("tab_required", "Usage: plr type <tab> <text> or plr type --match-url <glob> <text>")},
        {{"type", "t1"}, object("text_required", "text is required")},
        {{"type", "--match-url", "*"}, object("text_required", "text is required")},
        {{"type", "--match-title="}, object("text_required", "text is required")},
        {{"type", ""}, object("text_required", "text is required")},
        {{"type", "", "hello"}, resolverTabRequired},
        {{"key"}, object("tab_required", "Usage: plr key <tab> <key> or plr key --match-url <glob> <key>")},
        {{"key", "7", "--modifiers", "cmd"}, object("key_required", "key is required")},
        {{"key", "--match-title", "x"}, object("key_required", "key is required")},
        {{"navigate"}, object("tab_required", "Usage: plr navigate <tab> <url> or plr navigate --match-url <glob> <url>")},
        {{"navigate", "t2"}, object("url_required", "url is required")},
        {{"navigate", "--match-url", "x", "--first"}, object("url_required", "url is required")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        TempHome home;  // no gateway: any contact would report gateway_not_running
        const RunResult result = runPlr(home, c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(json::parse(result.err), c.printed);
        EXPECT_TRUE(fs::is_directory(home.supportDir())) << "the socket path is taken first";
    }
}

// ---- Globs and words

TEST_F(Interaction, GlobsMakeEveryWordPayloadAndFirstAloneKeepsTheTabWord) {
    struct Case {
        Words args;
        json params;
        std::size_t listings;
    };
    // After a URL or title glob every remaining word is payload, even "t1"; with --first and no
    // glob, "t1" is still the tab word. key with a glob keeps only its first word, so "t1" becomes
    // the key. Two titles end in "report", and --first picks tab 11. "T3" in capitals resolves to
    // the third tab, 33. Each case lists tabs once.
    const std::vector<Case> cases = {
        {{"type", "--match-url", "*b.example*", "hello", "world"}, {{"tabId", 22}, {"text", "hello world"}}, 1},
        {{"type", "--match-url", "*b.example*", "t1", "hello"}, {{"tabId", 22}, {"text", "t1 hello"}}, 1},
        {{"type", "--first", "t1", "hello"}, {{"tabId", 11}, {"text", "hello"}}, 1},
        {{"key", "--match-title", "gamma", "t1", "Enter"}, {{"tabId", 33}, {"key", "t1"}}, 1},
        {{"navigate", "--match-title", "*report", "--first", "https://n.example/"},
         {{"tabId", 11}, {"url", "https://n.example/"}}, 1},
        {{"click", "--match-url", "*c.example*", "--selector", "#go"}, {{"tabId", 33}, {"selector", "#go"}}, 1},
        {{"wait", "T3", "--ms", "5"}, {{"tabId", 33}, {"timeoutMs", 10000}, {"sleepMs", 5}}, 1},
    };
    std::size_t listings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        const RunResult result = run(c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        listings += c.listings;
        EXPECT_EQ(gateway.count("list_tabs"), listings);
        EXPECT_EQ(actions().back()["params"], c.params);
    }

    // "*REPORT" matches both report titles regardless of case, and without --first that is
    // ambiguous, so no action is sent.
    const RunResult ambiguous = run({"navigate", "--match-title", "*REPORT", "https://n.example/"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(json::parse(ambiguous.err)["error"], "ambiguous_tab_match");
    EXPECT_EQ(actions().size(), cases.size());
}

TEST_F(Interaction, ModifiersAreSplitForTheWireAndRecordedAsTyped) {
    // Pieces are split on commas and trimmed of spaces, tabs and U+3000, but an empty piece
    // between adjacent commas is dropped while a whitespace-only piece stays as "". Duplicates are
    // kept, and in the last case the leading line feed is kept.
    const std::vector<std::pair<std::string, json>> cases = {
        {"alt,ctrl", {"alt", "ctrl"}},
        {" cmd ,\tshift\u3000", {"cmd", "shift"}},
        {"cmd,,shift", {"cmd", "shift"}},
        {"cmd, ,shift", {"cmd", "", "shift"}},
        {",", json::array()},
        {"shift,shift,\ncmd", {"shift", "shift", "\ncmd"}},
    };
    for (const auto& [typed, sent] : cases) {
        SCOPED_TRACE(typed);
        const std::string before = journal();
        ASSERT_EQ(run({"key", "7", "k", "--modifiers", typed}).status, 0);
        EXPECT_EQ(actions().back()["params"]["modifiers"], sent);
        // Only the line this run appended is parsed, and it must hold the modifiers exactly as
        // typed, not split.
        EXPECT_EQ(json::parse(journal().substr(before.size()))["modifiers"], typed);
    }
}

// ---- Failures leave the journal alone

TEST_F(Interaction, AFailingCallJournalsNothingAndPrintsNothing) {
    // Every method now answers with an error, so each command reaches the gateway once and fails
    // there.
    for (const char* method : gatewayMethods)
        gateway.on(method, Reply::error({{"code", "element_not_found"}, {"message", "No element"}}));
    // upload uses /dev/null because the file must exist to get past the local check and reach the
    // gateway.
    const std::vector<Words> commands = {
        {"click", "7", "--selector", "a"}, {"fill", "7", "--selector", "a", "--value", "v"},
        {"replace", "7", "--selector", "a", "--html", "h"}, {"type", "7", "t"}, {"key", "7", "k"},
        {"navigate", "7", "u"}, {"scroll", "7"}, {"drag", "7", "--from-selector", "a", "--to-selector", "b"},
        {"upload", "7", "--selector", "a", "--file", "/dev/null"}, {"wait", "7", "--ms", "1"}, {"revoke", "7"},
    };
    for (const Words& args : commands) {
        SCOPED_TRACE(json(args).dump());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The gateway's error is printed with its code under "error", and stdout stays empty.
        EXPECT_EQ(json::parse(result.err), json({{"error", "element_not_found"}, {"message", "No element"}}));
    }
    EXPECT_EQ(actions().size(), commands.size());
    // The journal is written only after a successful call.
    EXPECT_EQ(journal(), "");
}

TEST_F(Interaction, NonFiniteNumbersAreRefusedByTheRequestWriter) {
    // These words pass argument parsing, since the status is 1 and not 64, but the request is
    // refused before anything reaches the gateway or the journal.
    for (const Words& args : {Words{"scroll", "7", "--dy", "nan"}, Words{"scroll", "7", "--at-x=-inf"},
                              Words{"click", "7", "--x", "inf", "--y", "1"},
                              Words{"drag", "7", "--from-x", "1", "--from-y", "1", "--to-x", "NaN", "--to-y", "1"}}) {
        SCOPED_TRACE(json(args).dump());
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    }
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(journal(), "");
}

TEST_F(Interaction, RevokeNeverReachesTheRecordingAndOtherTabsAreNotRecorded) {
    // Revoking the recorded tab journals nothing, and tab 8 is not the recorded tab.
    ASSERT_EQ(run({"revoke", "7"}).status, 0);
    ASSERT_EQ(run({"click", "8", "--selector", "a"}).status, 0);
    EXPECT_EQ(journal(), "");
    RunOptions disabled;
    // With PLR_DISABLE_RECORDING set, even the recorded tab 7 journals nothing.
    disabled.env = {{"PLR_DISABLE_RECORDING", "1"}};
    ASSERT_EQ(run({"click", "7", "--selector", "a"}, disabled).status, 0);
    EXPECT_EQ(journal(), "");
}

// ---- Text the gateway must get whole

TEST_F(Interaction, LargeAndUnusualTextReachesTheGatewayWhole) {
    // One word may not exceed 128 KiB on Linux, so a megabyte of text comes as words to join.
    std::string word;
    while (word.size() < 60000) word += "日本語テキスト/";
    // Each piece "日本語テキスト/" is 22 bytes, so word stops at 2728 pieces, 60016 bytes. large mirrors
    // plr's joining with single spaces and reaches 1 MiB after 18 words, 1080305 bytes.
    Words args = {"type", "7"};
    std::string large;
    while (large.size() < (1u << 20)) {
        args.push_back(word);
        if (!large.empty()) large += ' ';
        large += word;
    }
    ASSERT_EQ(run(args).status, 0);
    EXPECT_EQ(actions().back()["params"]["text"], large);

    // The length constructor is needed, since a C string would stop at the NUL.
    const std::string withNul("a\0b\x01", 4);
    writeFile(home.root() / "nul.html", withNul);
    ASSERT_EQ(run({"replace", "7", "--selector", "s", "--html-file", "nul.html"}).status, 0);
    EXPECT_EQ(actions().back()["params"]["html"], withNul);
    EXPECT_NE(gateway.rawRequests().back().find(R"("html":"a\u0000b\u0001")"), std::string::npos);

    // A lone 0xFF byte is not UTF-8, and the value arrives with it replaced by U+FFFD, whose UTF-8
    // bytes are EF BF BD.
    ASSERT_EQ(run({"fill", "7", "--selector", "s", "--value", "\xFF" "ok"}).status, 0);
    EXPECT_EQ(actions().back()["params"]["value"], "\xEF\xBF\xBDok");
}

// ---- Against the stand-in gateway: the page changes as the commands say

TEST(InteractionStandIn, ActionsChangeWhatTheGatewayThenShows) {
    TempHome home;
    // A real gateway process runs the demo scenario on the socket that plr uses.
    GatewayProcess gateway(home, {"--scenario", PLR_SOURCE_DIR "/gateway/scenarios/demo.json"}, home.socketPath());
    // Runs plr, records any failure, and returns the parsed stdout, or null JSON when the run
    // fails.
    const auto plr = [&home](const Words& args) {
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 0) << json(args).dump() << ": " << result.err;
        return result.status == 0 ? json::parse(result.out) : json();
    };
    // Reads a tab's element straight over the socket with read_tab, so the check does not depend
    // on plr.
    const auto field = [&home](std::int64_t tabId, const std::string& selector) {
        const json reply = exchange(home.socketPath(), {{"id", "R"},
                                                        {"method", "read_tab"},
                                                        {"params", {{"tabId", tabId}, {"selector", selector}}}});
        return reply["result"];
    };
    // Maps each listed tab ID to its URL, using plr's own compact listing.
    const auto listedUrls = [&plr] {
        std::map<std::int64_t, std::string> urls;
        for (const json& tab : plr({"tabs", "--compact"})) urls[tab["tabId"]] = tab["url"];
        return urls;
    };

    plr({"fill", "101", "--selector", "#coupon", "--value", "SAVE10"});
    EXPECT_EQ(field(101, "#coupon")["text"], "SAVE10");
    // The "*shop*" glob resolves to tab 101; type joins "-" and "20" with a space and appends the
    // text to the filled value.
    plr({"click", "t1", "--selector", "#coupon"});
    plr({"type", "--match-url", "*shop*", "-", "20"});
    EXPECT_EQ(field(101, "#coupon")["text"], "SAVE10- 20");
    // Backspace removes the last character, turning "- 20" into "- 2".
    plr({"key", "101", "Backspace"});
    EXPECT_EQ(field(101, "#coupon")["text"], "SAVE10- 2");

    plr({"replace", "101", "--selector", "button.checkout", "--html", "<b>Pay</b>"});
    EXPECT_EQ(field(101, "button.checkout")["html"], "<b>Pay</b>");
    writeFile(home.root() / "receipt.pdf", "%PDF-1.7");
    plr({"upload", "101", "--selector", "input[type=file]#receipt", "--file", "receipt.pdf"});
    EXPECT_EQ(field(101, "input[type=file]#receipt")["text"], "receipt.pdf");
    EXPECT_EQ(plr({"scroll", "101", "--dy", "300", "--dx=-5"})["scrollY"], 300);
    // Drag options may come in any order; the reply echoes the destination point.
    EXPECT_EQ(plr({"drag", "303", "--from-selector", "li.draggable-1", "--to-x", "1", "--to-y", "2", "--from-y", "3",
                   "--from-x", "4"})["to"],
              json({{"x", 1}, {"y", 2}}));

    EXPECT_EQ(plr({"wait", "101", "--selector", "button.checkout"})["ok"], true);
    // A 50 ms timeout on a selector that is never present fails with the error code "timeout".
    const RunResult timedOut = runPlr(home, {"wait", "101", "--selector", "#absent", "--timeout", "50"});
    EXPECT_EQ(timedOut.status, 1);
    EXPECT_EQ(json::parse(timedOut.err)["error"], "timeout");

    plr({"navigate", "202", "https://docs.example.org/next"});
    EXPECT_EQ(listedUrls()[202], "https://docs.example.org/next");
    // Navigating to another origin reports revoked, and the tab then leaves the listing.
    EXPECT_EQ(plr({"navigate", "202", "https://elsewhere.example/"})["revoked"], true);
    EXPECT_EQ(listedUrls().count(202), 0u) << "leaving the shared origin ends the sharing";
    // Revoking by title glob removes every remaining tab it matches, leaving only tab 101.
    plr({"revoke", "--match-title", "*管理*"});
    EXPECT_EQ(listedUrls(), (std::map<std::int64_t, std::string>{{101, "https://shop.example.com/cart"}}));
}

} // namespace
} // namespace plr::test
