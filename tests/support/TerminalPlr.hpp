#pragma once

#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plr::test {

// The built plr on a pseudo-terminal, started as an interactive shell starts a command: a
// session leader with the terminal as its controlling terminal runs plr in a process group of
// its own in the terminal's foreground and waits for it. What is shown on the terminal is read
// from its master side, and keys are typed there. PLR_TEST_WRAPPER applies as for runPlr.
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

    pid_t pid() const { return plr_; }
    // Everything the terminal has shown so far.
    const std::string& screen() const { return screen_; }
    // The terminal's foreground process group now.
    pid_t foreground() const;
    void type(const std::string& keys) const;

    // Reads the terminal until `done` holds, at most `bound`; returns whether it did.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));
    bool waitForScreen(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30));

    // Waits for plr to end (killed with its group after the deadline).
    Ending finish(std::chrono::seconds deadline = std::chrono::seconds(30));

private:
    // Reads what the terminal and the report show within `waitMs`.
    void pump(int waitMs);

    pid_t leader_ = -1;
    pid_t plr_ = -1;
    int master_ = -1;
    int report_ = -1;  // from the leader: plr's wait status and the foreground group after it
    std::string reported_;
    std::string screen_;
    std::chrono::seconds::rep slowdown_ = 1;
    bool finished_ = false;
    Ending ending_;
};

} // namespace plr::test
