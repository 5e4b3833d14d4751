#pragma once

#include "tests/support/PlrRunner.hpp"
#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace plr::test {

// The built plr running in the background (record, as a user starts it with "&"), its standard
// output and error read through pipes while it runs.
class BackgroundPlr {
public:
    // `launcher`: words run in place of plr, with plr and `args` appended (a shell that waits
    // for a signal of the test's before it starts plr, say). `input`: standard input, open
    // until the caller closes it; /dev/null when -1.
    BackgroundPlr(const TempHome& home, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extraEnvironment = {},
                  const std::vector<std::string>& launcher = {}, int input = -1);
    ~BackgroundPlr();
    BackgroundPlr(const BackgroundPlr&) = delete;
    BackgroundPlr& operator=(const BackgroundPlr&) = delete;

    // Waits until standard output holds `count` line feeds and returns it; throws
    // std::runtime_error (with standard error) when the program ends first or the deadline passes.
    std::string waitForLines(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(30));

    void sendSignal(int signal) const;

    // Waits for the end (killed after the deadline, status then 128 + SIGKILL) and returns the
    // status and everything written.
    RunResult finish(std::chrono::seconds deadline = std::chrono::seconds(30));

    pid_t pid() const { return pid_; }

private:
    // Reads what is there, waiting at most `waitMs`; false once both streams have ended.
    bool pump(int waitMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    RunResult result_;
};

} // namespace plr::test
