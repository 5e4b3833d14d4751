#pragma once

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The read-only commands that show what the gateway holds: shared tabs, status and audit log.
namespace plr {

// Shown with every empty tab list: how a person shares a tab.
inline constexpr std::string_view shareGuidance =
    "共有中のタブがありません。Chrome で対象タブを開き、PLR 拡張機能のアイコンから「このタブを共有」を有効にしてください。";

struct Tabs {
    static constexpr std::string_view typeName = "Tabs";
    static constexpr std::string_view abstract = "共有中タブ一覧を表示";

    bool compact = false;
    std::string format = "json";

    void declare(CLI::App& app);
    void run();
};

struct Inspect {
    static constexpr std::string_view typeName = "Inspect";
    static constexpr std::string_view abstract = "Gateway 状態と共有中タブをまとめて表示";

    bool full = false;

    void declare(CLI::App& app);
    void run();
};

struct Audit {
    static constexpr std::string_view typeName = "Audit";
    static constexpr std::string_view abstract = "監査ログ閲覧";

    std::int64_t lines = 50;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
