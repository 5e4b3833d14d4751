/*
 * Declares the status command, which takes no options. Its declare adds nothing, and its run only
 * queries the gateway.
 */
#pragma once

#include "plr/Frame/CommandLine.hpp"

#include <string_view>

namespace plr {

struct Status {
    static constexpr std::string_view typeName = "Status";
    static constexpr std::string_view abstract = "Gateway 起動状況と接続中拡張を表示";

    void declare(CLI::App&) {}
    void run();
};

} // namespace plr
