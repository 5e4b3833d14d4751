/*
 * Options of the describe command: all is false and limit 80 by default, while kind and grid stay
 * empty unless given.
 */
#pragma once

#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plr {

struct Describe {
    static constexpr std::string_view typeName = "Describe";
    static constexpr std::string_view abstract = "viewport 内のクリック可能要素を bbox 座標付きで列挙";

    TabTarget target;
    bool all = false;
    std::int64_t limit = 80;
    std::optional<std::string> kind;
    // Passed through as text, such as "10x10"; it is not parsed or checked here.
    std::optional<std::string> grid;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
