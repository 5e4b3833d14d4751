/*
 * Options of the network command: filters left empty are not sent, and limit defaults to 100.
 */
#pragma once

#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plr {

struct Network {
    static constexpr std::string_view typeName = "Network";
    static constexpr std::string_view abstract = "共有中タブのネットワークリクエストを表示";

    TabTarget target;
    std::optional<std::string> url;
    std::optional<std::string> method;
    // Sent under the same key, such as 400 for error responses only.
    std::optional<std::int64_t> statusMin;
    std::optional<std::string> type;
    std::optional<std::string> requestId;
    // Sent only when set; the option help ties it to a single requestId.
    bool body = false;
    std::int64_t limit = 100;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
