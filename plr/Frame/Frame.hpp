#pragma once

#include "plr/Frame/CommandLine.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plr {

// A parsed command ready to run; holds the fields the parser filled.
class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

// One row of the command table: a command's name, its texts, and how to declare its fields on
// the parser (empty for a group that only holds subcommands).
struct CommandEntry {
    std::string name;
    std::string abstract;
    std::string discussion;
    std::function<std::unique_ptr<Runnable>(CLI::App&)> declare;
    std::vector<CommandEntry> subcommands;
};

// A command type C provides `typeName` (or `declaredName`), `abstract`, optionally
// `discussion`, `void declare(CLI::App&)` and `void run()`.
template <typename C>
CommandEntry command() {
    CommandEntry entry;
    if constexpr (requires { C::declaredName; })
        entry.name = std::string(C::declaredName);
    else
        entry.name = derivedName(C::typeName);
    entry.abstract = std::string(C::abstract);
    if constexpr (requires { C::discussion; }) entry.discussion = std::string(C::discussion);
    entry.declare = [](CLI::App& app) -> std::unique_ptr<Runnable> {
        struct Holder final : Runnable {
            C command;
            void run() override { command.run(); }
        };
        auto holder = std::make_unique<Holder>();
        holder->command.declare(app);
        return holder;
    };
    return entry;
}

// Parses the command line against the root, runs the selected command and returns the exit
// status: 0 on success and for help, 1 for failures, 64 for a rejected command line.
int runCommandLine(const CommandEntry& root, int argc, const char* const* argv);

} // namespace plr
