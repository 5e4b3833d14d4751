#pragma once

#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plr::test {

// The built plr on a pseudo-terminal, led by one of two: plr itself as the terminal's session
// leader, as `script -c 'exec plr …'` or `ssh -t host plr …` run it, with no shell doing job
// control (plr's process group is then orphaned); or an interactive bash (no start files, no line
// editing, prompt "plr-test$ "), whose PATH begins with a `plr` that is the built plr, so that
// commands typed at it run plr as a user's shell would, with job control. What is shown on the
// terminal is read from its master side, and keys are typed there. PLR_TEST_WRAPPER applies to
// plr as for runPlr.
class TerminalPlr {
public:
    enum class Leader { plr, shell };

    // `args`: plr's arguments when plr leads; unused for the shell.
    TerminalPlr(const TempHome& home, Leader leader, const std::vector<std::string>& args = {},
                const std::map<std::string, std::string>& extraEnvironment = {});
    // Hangs the terminal up, as closing a terminal window does, then kills the leader if it has
    // not ended.
    ~TerminalPlr();
    TerminalPlr(const TerminalPlr&) = delete;
    TerminalPlr& operator=(const TerminalPlr&) = delete;

    static constexpr const char* prompt = "plr-test$ ";

    pid_t leader() const { return leader_; }
    // Whether plr runs under PLR_TEST_WRAPPER.
    bool wrapped() const { return slowdown_ > 1; }
    // Everything the terminal has shown so far.
    const std::string& screen() const { return screen_; }
    void type(const std::string& keys) const;

    // Reads the terminal until `done` holds, at most `bound` (longer under the wrapper); returns
    // whether it did.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));
    // Whether `text` shows on the terminal at `from` (a size of screen()) or later, waiting for it.
    bool waitForScreen(const std::string& text, std::size_t from = 0,
                       std::chrono::seconds bound = std::chrono::seconds(30));
    // Types `line` and a line feed at the shell's prompt, once the prompt has shown after `from`.
    bool typeAtPrompt(const std::string& line, std::size_t from);

    // Waits for the leader to end (killed after the deadline); its exit status, or 128 + the
    // signal that ended it.
    int finish(std::chrono::seconds deadline = std::chrono::seconds(30));

private:
    // Reads what the terminal shows within `waitMs`.
    void pump(int waitMs);
    bool ended();

    pid_t leader_ = -1;
    int master_ = -1;
    std::string screen_;
    std::chrono::seconds::rep slowdown_ = 1;
    bool reaped_ = false;
    int status_ = -1;
};

} // namespace plr::test
