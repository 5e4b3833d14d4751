#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace plr {

// A completion script for "bash", "zsh" or "fish", generated from the parser tree so that it
// always offers exactly the commands and options the program has, and after `helpCommand` the
// command names. Throws std::invalid_argument for any other shell name.
std::string completionScript(const CLI::App& root, const CLI::App& helpCommand, std::string_view shell);

} // namespace plr
