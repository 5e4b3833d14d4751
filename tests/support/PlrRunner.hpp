#pragma once

#include "tests/support/TempHome.hpp"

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
};

// Runs a program with exactly the home's environment plus options.env, capturing both streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                     const RunOptions& options = {});

// Runs the built plr.
RunResult runPlr(const TempHome& home, const std::vector<std::string>& args, const RunOptions& options = {});

} // namespace plr::test
