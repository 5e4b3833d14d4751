// Every command against a gateway that answers everything with the same broken reply: the run
// ends by itself with a report and status 1, or with the command's own output and status 0,
// never by a signal or a usage error.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plr::test {
namespace {

struct BadReply {
    const char* name;
    std::string bytes;
};

std::string nested(std::size_t depth) {
    return "{\"result\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

std::vector<BadReply> badReplies() {
    return {
        {"notJSON", "hello\n"},
        {"bareScalar", "5\n"},
        {"array", "[1,2]\n"},
        {"nested100000Deep", nested(100000)},
        {"invalidUTF8InAString", "{\"result\":{\"text\":\"a\xff\xfe" "b\",\"dataUrl\":\"data:,\xc3\"}}\n"},
        {"nulByte", std::string("{\"result\":{\"text\":\"a\0b\"}}\n", 25)},
        {"numberOf400Digits", "{\"result\":{\"count\":" + std::string(400, '9') + ",\"tabId\":" +
                                  std::string(400, '7') + "}}\n"},
        {"string50MB", "{\"result\":\"" + std::string(50 * 1024 * 1024, 'x') + "\"}\n"},
        {"closedMidLine", "{\"result\":{\"text\":\"cut"},
    };
}

const std::vector<std::string> everyMethod = {
    "status",     "list_tabs",  "read_tab",   "screenshot_tab", "annotate_tab", "console_tab",
    "table_tab",  "describe_tab", "network_tab", "audit",        "click_tab",    "fill_tab",
    "replace_tab", "type_tab",  "key_tab",    "navigate_tab",   "scroll_tab",   "drag_tab",
    "upload_tab", "wait_tab",   "revoke_tab", "plugins",
};

class BadReplies : public ::testing::TestWithParam<BadReply> {
protected:
    TempHome home;
};

TEST_P(BadReplies, EveryCommandEndsWithAReportOrItsOutput) {
    FakeGateway gateway(home.socketPath());
    for (const auto& method : everyMethod) gateway.on(method, Reply::raw(GetParam().bytes));

    const std::string upload = (home.root() / "upload.txt").string();
    writeFile(upload, "content");
    const std::string flow = (home.root() / "flow.json").string();
    writeFile(flow, R"({"tabId":42,"steps":[{"op":"click","selector":"#a"},{"op":"screenshot"}]})");

    const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"tabs"},
        {"tabs", "--format", "text"},
        {"inspect"},
        {"read", "42"},
        {"read", "42", "--format", "markdown"},
        {"screenshot", "42"},
        {"annotate", "42", "--x", "1", "--y", "2", "--width", "3", "--height", "4"},
        {"annotate", "42", "--format", "text"},
        {"console", "42"},
        {"table", "42", "--format", "markdown"},
        {"describe", "42"},
        {"network", "42"},
        {"click", "42", "--selector", "#a"},
        {"fill", "42", "--selector", "#a", "--value", "v"},
        {"replace", "42", "--selector", "#a", "--html", "<b>"},
        {"type", "42", "hello"},
        {"key", "42", "Enter"},
        {"navigate", "42", "https://a.example/"},
        {"scroll", "42", "--dy", "-800"},
        {"drag", "42", "--from-selector", "#a", "--to-selector", "#b"},
        {"upload", "42", "--selector", "#f", "--file", upload},
        {"wait", "42", "--selector", "#a"},
        {"record", "t1", "--out", (home.root() / "recorded.json").string()},
        {"replay", flow},
        {"replay", flow, "--tab", "t1"},
        {"revoke", "42"},
        {"audit"},
        {"plugin", "list", "--loaded"},
    };
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    for (const auto& command : commands) {
        std::string line;
        for (const auto& word : command) line += word + " ";
        const RunResult result = runPlr(home, command, options);
        EXPECT_TRUE(result.status == 0 || result.status == 1) << line << "ended with " << result.status << "\n"
                                                              << result.err.substr(0, 2000);
        if (result.status == 1) {
            EXPECT_FALSE(result.err.empty()) << line << "failed without a report";
        }
        if (result.status == 0) {
            EXPECT_FALSE(result.out.empty()) << line << "succeeded without output";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, BadReplies, ::testing::ValuesIn(badReplies()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace plr::test
