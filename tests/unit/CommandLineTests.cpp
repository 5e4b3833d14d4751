/*
 * Unit tests of plr's command-line layer: derivedName, the strict number and text parsing behind
 * addOption on a throwaway CLI::App, and the handling of flags through runCommandLine with a probe
 * command.
 */
#include "plr/Frame/CommandLine.hpp"
#include "plr/Frame/Frame.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace plr {
namespace {

TEST(DerivedName, SplitsAtLowerOrDigitToUpper) {
    // A new word starts at an uppercase letter that follows a lowercase letter or a digit, and
    // then everything is lowercased. "tab2Id" splits after the 2, while in "URLValue" every
    // capital follows a capital, so it stays one word.
    const std::pair<const char*, const char*> cases[] = {
        {"Status", "status"},         {"InstallSkill", "install-skill"}, {"matchUrl", "match-url"},
        {"asMarkdown", "as-markdown"}, {"first", "first"},                {"atX", "at-x"},
        {"fromX", "from-x"},           {"tab2Id", "tab2-id"},             {"URLValue", "urlvalue"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(derivedName(type), name) << type;
}

// Parses `words` against one command holding an integer, a decimal and a text option.
struct Parsed {
    std::optional<std::int64_t> count;
    std::optional<double> ratio;
    std::optional<std::string> text;
    bool ok = false;
};

// `words` is taken by value because it is reversed in place below.
Parsed parse(std::vector<std::string> words) {
    Parsed parsed;
    CLI::App app;
    addOption(app, "count", parsed.count, "");
    addOption(app, "ratio", parsed.ratio, "");
    addOption(app, "text", parsed.text, "");
    // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
    // the back.
    std::reverse(words.begin(), words.end());
    try {
        app.parse(words);
        parsed.ok = true;
    } catch (const CLI::ParseError&) {
    }
    return parsed;
}

TEST(StrictNumbers, IntegersAreSignedDecimalDigitsOnly) {
    // 9223372036854775807 is the largest int64_t, and one more must be rejected rather than
    // wrapped. Leading zeros stay decimal, and exactly one optional sign is allowed.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"12", 12}, {"+7", 7}, {"-5", -5}, {"010", 10}, {"9223372036854775807", 9223372036854775807},
        {"", std::nullopt}, {" 5", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {"5x", std::nullopt},
        {"0", 0}, {"+-5", std::nullopt}, {"-+5", std::nullopt}, {"++5", std::nullopt}, {"+-0", std::nullopt},
    };
    for (const auto& [word, expected] : cases) {
        // The "=" form hands the parser an empty word or a leading space as the value itself.
        const Parsed parsed = parse({std::string("--count=") + word});
        EXPECT_EQ(parsed.ok, expected.has_value()) << "'" << word << "'";
        if (expected) {
            EXPECT_EQ(parsed.count, expected) << word;
        }
    }
}

TEST(StrictNumbers, DecimalsMustBeWholeWordsButKeepNanAndInf) {
    EXPECT_EQ(parse({"--ratio=-800"}).ratio, -800.0);
    // As a separate word, "-0.5" is taken as the option's value, not as an option of its own.
    EXPECT_EQ(parse({"--ratio", "-0.5"}).ratio, -0.5);
    EXPECT_TRUE(std::isnan(*parse({"--ratio=nan"}).ratio));
    EXPECT_TRUE(std::isinf(*parse({"--ratio=inf"}).ratio));
    for (const char* word : {"", " 1", "1.5x", "abc"}) EXPECT_FALSE(parse({std::string("--ratio=") + word}).ok) << word;
}

// Read once, to the nearest double: through a long double first, the first two land one step off.
TEST(StrictNumbers, DecimalsAreTheNearestDouble) {
    const std::pair<const char*, double> cases[] = {
        {"9007199254740993.0001", 9007199254740994.0},
        {"-9007199254740993.0001", -9007199254740994.0},
        {"0.1", 0.1},
        {"1e-320", 1e-320},
        {"1e308", 1e308},
    };
    // 9007199254740993 lies halfway between the doubles 9007199254740992 and 9007199254740994; the
    // .0001 puts it past the halfway point, so the nearest double is the upper one. 1e-320 tests a
    // subnormal value.
    for (const auto& [word, nearest] : cases) EXPECT_EQ(parse({std::string("--ratio=") + word}).ratio, nearest) << word;
}

TEST(Options, TextTypedEmptyIsPresent) {
    // An empty value that was typed counts as given, while an absent option stays nullopt.
    EXPECT_EQ(parse({"--text", ""}).text, std::optional<std::string>(""));
    EXPECT_EQ(parse({}).text, std::nullopt);
}

// A command with a flag of its own and the tab-target group; records whether its body ran.
struct FlagProbe {
    static constexpr std::string_view typeName = "FlagProbe";
    static constexpr std::string_view abstract = "probe";
    // These are statics so the test can read them after runCommandLine returns.
    static inline int runs = 0;
    static inline bool sawAll = false;
    static inline bool sawFirst = false;

    TabTarget target;
    bool all = false;

    void declare(CLI::App& app) {
        target.declare(app);
        addFlag(app, "all", all, "");
    }
    void run() {
        ++runs;
        sawAll = all;
        sawFirst = target.first;
    }
};

int runProbe(std::vector<std::string> words) {
    static const CommandEntry root{
        .name = "plr", .abstract = "", .discussion = "", .declare = nullptr, .subcommands = {command<FlagProbe>()}};
    // "flag-probe" is what derivedName gives for "FlagProbe".
    words.insert(words.begin(), {"plr", "flag-probe"});
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    return runCommandLine(root, static_cast<int>(argv.size()), argv.data());
}

TEST(Flags, AreFalseUnlessGivenAndTakeNoValue) {
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--all=false"}, {"--all=true"}, {"--all=0"}, {"--all="}, {"--first=yes"}, {"--first=false", "42"}}) {
        FlagProbe::runs = 0;
        testing::internal::CaptureStderr();
        // Exit status 64 reports a usage error, and the probe's body must not run.
        EXPECT_EQ(runProbe(words), 64) << words[0];
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("does not take a value"), std::string::npos) << err;
        EXPECT_EQ(FlagProbe::runs, 0) << words[0];
    }

    FlagProbe::runs = 0;
    EXPECT_EQ(runProbe({"--all", "--first", "42"}), 0);
    EXPECT_EQ(FlagProbe::runs, 1);
    EXPECT_TRUE(FlagProbe::sawAll);
    EXPECT_TRUE(FlagProbe::sawFirst);
    // With a lone positional word, a fresh run sets both fields back to false, which shows that
    // flags default to false on each run.
    EXPECT_EQ(runProbe({"42"}), 0);
    EXPECT_FALSE(FlagProbe::sawAll);
    EXPECT_FALSE(FlagProbe::sawFirst);
}

} // namespace
} // namespace plr
