// Every command against a gateway that answers everything with the same broken reply: the run
// ends by itself with a report and status 1, or with the command's own output and status 0,
// never by a signal or a usage error.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <vector>

namespace plr::test {
namespace {

// The bytes are made when a test runs: every test of this binary registers these cases.
struct BadReply {
    const char* name;
    std::string (*bytes)();
};

std::string nested(std::size_t depth) {
    return "{\"result\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

std::vector<BadReply> badReplies() {
    return {
        {"notJSON", [] { return std::string("hello\n"); }},
        {"bareScalar", [] { return std::string("5\n"); }},
        {"array", [] { return std::string("[1,2]\n"); }},
        {"nested100000Deep", [] { return nested(100000); }},
        {"invalidUTF8InAString",
         [] { return std::string("{\"result\":{\"text\":\"a\xff\xfe" "b\",\"dataUrl\":\"data:,\xc3\"}}\n"); }},
        {"nulByte", [] { return std::string("{\"result\":{\"text\":\"a\0b\"}}\n", 25); }},
        {"numberOf400Digits",
         [] {
             return "{\"result\":{\"count\":" + std::string(400, '9') + ",\"tabId\":" + std::string(400, '7') +
                    "}}\n";
         }},
        {"string50MB", [] { return "{\"result\":\"" + std::string(50 * 1024 * 1024, 'x') + "\"}\n"; }},
        {"closedMidLine", [] { return std::string("{\"result\":{\"text\":\"cut"); }},
    };
}


// Each command line; {dir} stands for the test's home root.
const std::vector<std::vector<std::string>> everyCommand = {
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
    {"upload", "42", "--selector", "#f", "--file", "{dir}/upload.txt"},
    {"wait", "42", "--selector", "#a"},
    {"record", "t1", "--out", "{dir}/recorded.json"},
    {"replay", "{dir}/flow.json"},
    {"replay", "{dir}/flow.json", "--tab", "t1"},
    {"revoke", "42"},
    {"audit"},
    {"plugin", "list", "--loaded"},
};

// One test per reply and command, so that the slow ones (50 MB) spread over the cores.
class BadReplies : public ::testing::TestWithParam<std::tuple<BadReply, std::size_t>> {
protected:
    TempHome home;
};

TEST_P(BadReplies, EndWithAReportOrTheCommandsOutput) {
    const auto& [reply, commandIndex] = GetParam();
    FakeGateway gateway(home.socketPath());
    gateway.onEveryMethod(Reply::raw(reply.bytes()));
    writeFile(home.root() / "upload.txt", "content");
    writeFile(home.root() / "flow.json", R"({"tabId":42,"steps":[{"op":"click","selector":"#a"},{"op":"screenshot"}]})");

    std::vector<std::string> command;
    std::string line;
    for (std::string word : everyCommand[commandIndex]) {
        if (const auto at = word.find("{dir}"); at != std::string::npos) word.replace(at, 5, home.root().string());
        line += word + " ";
        command.push_back(word);
    }
    // Within the test's own limit: a sanitized plr on two busy cores needs a minute for 50 MB.
    RunOptions options;
    options.timeout = std::chrono::seconds(110);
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

INSTANTIATE_TEST_SUITE_P(Replies, BadReplies,
                         ::testing::Combine(::testing::ValuesIn(badReplies()),
                                            ::testing::Range<std::size_t>(0, everyCommand.size())),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (const auto& word : everyCommand[std::get<1>(info.param)])
                                 if (word.front() != '-' && word.front() != '{' && word.front() != '#')
                                     for (const char c : word)
                                         if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name + "_" + std::to_string(std::get<1>(info.param));
                         });

} // namespace
} // namespace plr::test
