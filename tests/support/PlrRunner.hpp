#pragma once

#include "tests/support/TempHome.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plr::test {

struct RunResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;   // added to (or replacing) the home's environment
    std::filesystem::path cwd;                // empty: the home's root
    std::string input;                        // written to standard input, then closed
    std::chrono::seconds timeout{30};         // killed after this (status then 128 + SIGKILL)
    // Standard output: captured through a pipe unless one of these says otherwise (RunResult.out
    // then stays empty).
    std::filesystem::path stdoutFile;         // this file, opened for writing (/dev/full)
    bool stdoutUnread = false;                // a pipe whose reading end is closed before the start
};

// Starts `program` (looked up in PATH when it has no "/") in a process group of its own, with
// default signal handling, exactly `environment`, the working directory `cwd`, and `in`, `out`
// and `err` as its standard streams (no other descriptor is passed on). Throws std::system_error.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment, const std::filesystem::path& cwd, int in,
                   int out, int err);

// The home's environment with `extra` added or replacing.
std::map<std::string, std::string> environmentOf(const TempHome& home, const std::map<std::string, std::string>& extra);

// A waitpid status as an exit status, or 128 + the signal that ended the program.
int exitStatusOf(int waitStatus);

// Runs a program with exactly the home's environment plus options.env, capturing both streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                     const RunOptions& options = {});

// Runs the built plr.
RunResult runPlr(const TempHome& home, const std::vector<std::string>& args, const RunOptions& options = {});

// A copy of a program for a test that starts it under another uid, who may not reach the build
// tree (a clone in root's home, mode 0700). It lies in a folder of its own under /tmp, with the
// resource bundle beside it as in the build tree, and is removed on destruction.
class CopyForOtherUsers {
public:
    explicit CopyForOtherUsers(const std::filesystem::path& program = PLR_BINARY);
    ~CopyForOtherUsers();
    CopyForOtherUsers(const CopyForOtherUsers&) = delete;
    CopyForOtherUsers& operator=(const CopyForOtherUsers&) = delete;

    const std::filesystem::path& program() const { return program_; }
    // Why another user cannot start the copy (a folder on the way closed to others, a file system
    // mounted noexec); empty when any user can.
    const std::string& unreachable() const { return unreachable_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path program_;
    std::string unreachable_;
};

} // namespace plr::test
