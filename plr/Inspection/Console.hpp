/*
 * Options of the console command: only the tab target, which run resolves to a tab id before
 * calling the gateway.
 */
#pragma once

#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <string_view>

namespace plr {

struct Console {
    static constexpr std::string_view typeName = "Console";
    static constexpr std::string_view abstract = "共有中タブの console ログ";

    TabTarget target;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
