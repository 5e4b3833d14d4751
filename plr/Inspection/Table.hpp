#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plr {

// The first table of a "table_tab" result as a Markdown table; the empty text for any shape it
// cannot use.
std::string tableMarkdown(const std::optional<JSON>& result);

struct Table {
    static constexpr std::string_view typeName = "Table";
    static constexpr std::string_view abstract = "HTML table のヘッダー・行・セルを抽出";

    TabTarget target;
    std::optional<std::string> selector;
    std::string format = "json";

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
