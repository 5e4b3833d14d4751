// Standard output that cannot be written: a result that is lost is a failure, never status 0;
// a pipe that nobody reads still ends plr by SIGPIPE, as it ends any other program.
#include "tests/support/FakeGateway.hpp"
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace plr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

std::string joined(const Words& words) {
    std::string line;
    for (const auto& word : words) line += word + " ";
    return line;
}

class OutputFailure : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.on("list_tabs", Reply::result(json::array({{{"tabId", 7}, {"url", "https://a.example/"}, {"title", "A"}}})));
        // Far more than standard output buffers, so that writes fail in the middle of the result.
        gateway.on("read_tab", Reply::result({{"text", std::string(1 << 20, 'x')}, {"html", "<p>x</p>"}}));
    }

    TempHome home;
    FakeGateway gateway{home.socketPath()};
};

TEST_F(OutputFailure, AFullDeviceFailsTheCommandWithTheReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const Words cases[] = {
        {"read", "7"},
        {"tabs"},
        {"tabs", "--format", "text"},
        {"--help"},
        {"help", "tabs"},
        {"tabs", "--help"},
        {"--generate-completion-script", "bash"},
        {"record", "7", "--out", (home.root() / "flow.json").string()},
        {"install-skill"},
        {"install-skill", "--target", "nowhere"},
    };
    RunOptions full;
    full.stdoutFile = "/dev/full";
    for (const auto& args : cases) {
        const RunResult result = runPlr(home, args, full);
        EXPECT_EQ(result.status, 1) << joined(args);
        EXPECT_EQ(result.err, "Error: Cannot write standard output: No space left on device\n") << joined(args);
    }
    // A record whose start lines were lost is no recording: it leaves neither state nor log.
    EXPECT_FALSE(fs::exists(home.stateDir() / "recording.json"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home.stateDir())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in " << home.stateDir();
    EXPECT_FALSE(fs::exists(home.root() / "flow.json"));
}

TEST_F(OutputFailure, APipeThatNobodyReadsEndsPlrBySigpipe) {
    RunOptions unread;
    unread.stdoutUnread = true;
    for (const Words& args : {Words{"read", "7"}, Words{"tabs"}, Words{"--help"}}) {
        const RunResult result = runPlr(home, args, unread);
        EXPECT_EQ(result.status, 128 + SIGPIPE) << joined(args);
        EXPECT_EQ(result.err, "") << joined(args);
    }
}

// A record whose start lines nobody reads leaves no recording behind, then ends as any command
// does on such a pipe.
TEST_F(OutputFailure, ARecordWhosePipeNobodyReadsLeavesNoRecording) {
    RunOptions unread;
    unread.stdoutUnread = true;
    const RunResult result = runPlr(home, {"record", "7", "--out", (home.root() / "flow.json").string()}, unread);
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.stateDir()), fs::directory_iterator()), 0)
        << "state file or log left in " << home.stateDir();
    EXPECT_FALSE(fs::exists(home.root() / "flow.json"));
}

} // namespace
} // namespace plr::test
