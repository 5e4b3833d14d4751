// The command frame as a user meets it: help, usage errors and exit statuses.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace plr::test {
namespace {

// Runs plr with arguments alone and checks what it prints and which status it returns: root and
// per-command help, the status 64 with "Error: " and a usage text for rejected command lines, how
// words after "--" are assigned, and how option values are parsed. Each test starts from a fresh
// TempHome. Where no gateway is started, checking that the support directory was never created
// shows that rejected lines stop before plr touches its state. The last two tests start a
// FakeGateway to see which value actually reached it.
class Frame : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(Frame, RootHelpListsSubcommandsInTableOrder) {
    const RunResult bare = runPlr(home, {});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, "");
    EXPECT_NE(bare.out.find("Pelorin CLI"), std::string::npos);
    std::size_t position = 0;
    for (const char* name : {"status", "tabs", "inspect", "audit"}) {
        // Each search starts at the previous match, so the names must appear in this order. The
        // "\n  name " pattern only matches an indented listing entry, not a mention of the name in
        // other text.
        const auto found = bare.out.find(std::string("\n  ") + name + " ", position);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in:\n" << bare.out;
        position = found;
    }
    // The completion-script subcommand must not be listed in the root help.
    EXPECT_EQ(bare.out.find("generate-completion-script"), std::string::npos);

    // All three ways of asking must print output byte-identical to running plr with no arguments.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        const RunResult help = runPlr(home, args);
        EXPECT_EQ(help.status, 0) << args[0];
        EXPECT_EQ(help.out, bare.out) << args[0];
    }
}

TEST_F(Frame, CommandHelpIsTheSameWhicheverWayItIsAsked) {
    const RunResult help = runPlr(home, {"help", "tabs"});
    EXPECT_EQ(help.status, 0);
    // The help for tabs must contain both option names and the help text of each one.
    for (const char* text : {"共有中タブ一覧を表示", "--compact", "ref/tabId/title/url だけに絞って表示", "--format",
                             "出力形式: json / text"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " not in:\n" << help.out;
    // The flag forms must print exactly what `help tabs` prints.
    for (const char* flag : {"--help", "-h"}) {
        const RunResult other = runPlr(home, {"tabs", flag});
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(other.out, help.out) << flag;
    }
    // audit's help must carry the --lines text that states its default, the same 50 that
    // GatewayStateTests sees sent.
    EXPECT_NE(runPlr(home, {"help", "audit"}).out.find("末尾何件 (デフォルト 50)"), std::string::npos);
}

TEST_F(Frame, RejectedCommandLinesEndWith64BeforeAnythingIsTouched) {
    // The cases cover an unsupported flag, an unknown command, stray words, missing or non-numeric
    // values, a flag written as a value, boolean flags given "=value", and doubled sign prefixes
    // on a number.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},           {"nosuch"},          {"nosuch", "--help"},        {"help", "nosuch"},
        {"status", "--bogus"},   {"status", "extra"}, {"audit", "--lines", "abc"}, {"audit", "--lines="},
        {"audit", "--lines"},    {"tabs", "--format", "--compact"}, {"tabs", "-c"},
        {"tabs", "--compact=false"}, {"tabs", "--compact=yes"}, {"inspect", "--full=0"},
        {"audit", "--lines", "+-5"}, {"audit", "--lines", "-+5"}, {"audit", "--lines", "++5"},
        {"audit", "--lines", "+-0"},
    };
    for (const auto& args : cases) {
        const RunResult result = runPlr(home, args);
        std::string line;
        for (const auto& word : args) line += word + " ";
        EXPECT_EQ(result.status, 64) << line;
        EXPECT_EQ(result.out, "") << line;
        // rfind with position 0 can only match at the start, so this checks that stderr begins
        // with "Error: ".
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << line << "\n" << result.err;
        EXPECT_NE(result.err.find("Usage: plr"), std::string::npos) << line;
    }
    // None of the rejected lines may create the support directory.
    EXPECT_FALSE(std::filesystem::exists(home.supportDir()));
}

TEST_F(Frame, UnexpectedWordsAreNamedInTheOrderTyped) {
    // The message is singular for one word and plural for more, and it lists the words in the
    // order typed, including a dash word such as "-format".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"tabs", "-format", "text"}, "Error: The following arguments were not expected: -format text\n"},
        {{"status", "a", "b", "c"}, "Error: The following arguments were not expected: a b c\n"},
        {{"status", "extra"}, "Error: The following argument was not expected: extra\n"},
    };
    for (const auto& [args, firstLine] : cases) {
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 64) << firstLine;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), firstLine);
    }
}

// Every word after "--" belongs to the command that stands before it: one that takes no
// positional words (the root among them) rejects them, and a message names the words typed,
// never the "--" itself.
TEST_F(Frame, WordsAfterTheSeparatorBelongToTheCommandBeforeIt) {
    // The "--help" after the separator is a plain word here, not a request for help. The final
    // case, with help before the separator and a word after it, expects the message in a different
    // form.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--", "status"}, "Error: The following argument was not expected: status\n"},
        {{"--", "type", "7", "hi"}, "Error: The following arguments were not expected: type 7 hi\n"},
        {{"--", "tabs", "--compact"}, "Error: The following arguments were not expected: tabs --compact\n"},
        {{"--", "--help"}, "Error: The following argument was not expected: --help\n"},
        {{"plugin", "--", "list"}, "Error: The following argument was not expected: list\n"},
        {{"plugin", "--", "--help"}, "Error: The following argument was not expected: --help\n"},
        {{"status", "-x", "--", "y"}, "Error: The following arguments were not expected: -x y\n"},
        {{"read", "7", "--", "8"}, "Error: The following argument was not expected: 8\n"},
        {{"read", "--", "7", "--help"}, "Error: The following argument was not expected: --help\n"},
        {{"replay", "x.json", "--", "y.json"}, "Error: The following argument was not expected: y.json\n"},
        {{"type", "7", "-x", "--", "y"}, "Error: The following argument was not expected: -x\n"},
        {{"status", "--help", "--", "x"}, "Error: Unexpected argument 'x'\n"},
    };
    for (const auto& [args, firstLine] : cases) {
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 64) << firstLine;
        EXPECT_EQ(result.out, "") << firstLine;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), firstLine);
    }
    const RunResult rootUsage = runPlr(home, {"--", "status"});
    // Words after a root-level "--" are rejected with the root usage line.
    EXPECT_NE(rootUsage.err.find("\nUsage: plr [OPTIONS] [SUBCOMMAND]"), std::string::npos) << rootUsage.err;
    EXPECT_FALSE(std::filesystem::exists(home.supportDir()));
}

TEST_F(Frame, HelpBeforeTheSeparatorIsTheCommandsHelp) {
    // An option-style help before a trailing "--" prints the same help as `help <command>`. A lone
    // "--" prints the root help, which is `help` with no command.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"read", "7", "--help", "--"}, {"read"}},
        {{"record", "7", "--help", "--"}, {"record"}},
        {{"type", "7", "-h", "--"}, {"type"}},
        {{"read", "--help", "--"}, {"read"}},
        {{"status", "--help", "--"}, {"status"}},
        {{"plugin", "install", "--help", "--"}, {"plugin", "install"}},
        {{"--"}, {}},
    };
    for (const auto& [args, command] : cases) {
        // The expected output comes from running `help` followed by the command path.
        std::vector<std::string> helpArgs = {"help"};
        helpArgs.insert(helpArgs.end(), command.begin(), command.end());
        const RunResult help = runPlr(home, helpArgs);
        ASSERT_EQ(help.status, 0) << help.err;
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 0) << args[0] << "\n" << result.err;
        EXPECT_EQ(result.out, help.out) << args[0];
    }
}

// "--format=" gives the empty text, which tabs refuses once the gateway has answered; taken
// as absent it would be the default, json.
TEST_F(Frame, EmptyValueAfterEqualsIsTheEmptyText) {
    FakeGateway gateway(home.socketPath());
    gateway.on("list_tabs", Reply::result(nlohmann::json::array({{{"tabId", 7}, {"url", "https://a.example/"}}})));
    // This exact pretty-printed error goes to stderr with status 1, unlike the usage errors, which
    // end with 64.
    const std::string badFormat =
        "{\n  \"error\" : \"bad_format\",\n  \"message\" : \"--format must be json or text\"\n}\n";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"after '='", {"tabs", "--format="}},
        {"as a word of its own", {"tabs", "--format", ""}},
    };
    for (const auto& [what, args] : cases) {
        SCOPED_TRACE(what);
        const RunResult result = runPlr(home, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, badFormat);
    }
    const RunResult absent = runPlr(home, {"tabs"});
    EXPECT_EQ(absent.status, 0) << absent.err;
    EXPECT_EQ(nlohmann::json::parse(absent.out)[0]["tabId"], 7) << absent.out;
    // Three list_tabs requests show that both rejected runs still asked the gateway before
    // refusing the format.
    EXPECT_EQ(gateway.count("list_tabs"), 3u);
}

TEST_F(Frame, RepeatedValueOptionTakesTheLast) {
    FakeGateway gateway(home.socketPath());
    gateway.on("audit", Reply::result(nlohmann::json::array()));
    // Two --lines values are given, and only the last one, sent as the number 4, must reach the
    // gateway.
    const RunResult result = runPlr(home, {"audit", "--lines", "3", "--lines", "4"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0]["params"], nlohmann::json({{"lines", 4}}));
}

} // namespace
} // namespace plr::test
