#pragma once

#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plr::test {

// The built plr on a pseudo-terminal, started as an interactive shell starts a command: a
// session leader with the terminal as its controlling terminal runs plr in a process group of
// its own in the terminal's foreground and waits for it. When plr stops, the leader takes the
// terminal back, as a shell does, until resume() hands it to plr again. What is shown on the
// terminal is read from its master side, and keys are typed there. PLR_TEST_WRAPPER applies as
// for runPlr.
class TerminalPlr {
public:
    TerminalPlr(const TempHome& home, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extraEnvironment = {});
    ~TerminalPlr();
    TerminalPlr(const TerminalPlr&) = delete;
    TerminalPlr& operator=(const TerminalPlr&) = delete;

    struct Ending {
        int status = -1;       // exit status, or 128 + the signal that ended plr (SIGKILL: the deadline)
        pid_t foreground = 0;  // the terminal's foreground process group once plr had ended
    };

    struct Stop {
        int signal = 0;        // the signal that stopped plr
        pid_t foreground = 0;  // the terminal's foreground process group once the leader had taken it
    };

    pid_t pid() const { return plr_; }
    // Whether plr runs under PLR_TEST_WRAPPER.
    bool wrapped() const { return slowdown_ > 1; }
    // The session leader, which leads the process group it is in.
    pid_t leader() const { return leader_; }
    // Everything the terminal has shown so far.
    const std::string& screen() const { return screen_; }
    // The terminal's foreground process group now.
    pid_t foreground() const;
    void type(const std::string& keys) const;

    // Reads the terminal until `done` holds, at most `bound`; returns whether it did.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));
    bool waitForScreen(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30));

    // Waits for plr to stop, at most `bound`; nothing when it does not (an end is kept for finish).
    std::optional<Stop> waitForStop(std::chrono::seconds bound = std::chrono::seconds(30));
    // Continues a stopped plr in the foreground, as the shell's fg does.
    void resume() const;

    // Waits for plr to end (killed with its group after the deadline, or when it stops).
    Ending finish(std::chrono::seconds deadline = std::chrono::seconds(30));

private:
    // Reads what the terminal and the report show within `waitMs`.
    void pump(int waitMs);
    // Whether the leader has reported plr's next change of state (a stop or the end).
    bool reportArrived() const;
    // That report: plr's wait status and the terminal's foreground group after it.
    std::array<int, 2> takeReport();

    pid_t leader_ = -1;
    pid_t plr_ = -1;
    int master_ = -1;
    int report_ = -1;   // from the leader: plr's wait status and the foreground group after it
    int command_ = -1;  // to the leader: a byte continues a stopped plr
    std::string reported_;
    std::size_t taken_ = 0;  // of reported_
    std::string screen_;
    std::chrono::seconds::rep slowdown_ = 1;
    bool finished_ = false;
    Ending ending_;
};

} // namespace plr::test
