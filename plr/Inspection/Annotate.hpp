#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/UDSClient.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plr {

// When the last annotation of an "annotate_tab" result is a screenshot region, captures that
// region, saves it to `out` and returns the result with "screenshot": {"path", "bytes"};
// otherwise returns the result unchanged without any call.
std::optional<JSON> attachRegionScreenshotIfNeeded(const UDSClient& client, std::int64_t tabId,
                                                   const std::optional<JSON>& result, const std::string& out);

// The text listing of an "annotate_tab" result, every line ended by a line feed.
std::string annotationListing(const std::optional<JSON>& result);

struct Annotate {
    static constexpr std::string_view typeName = "Annotate";
    static constexpr std::string_view abstract = "DOM/スクショ領域を自動判定する注釈を開始/追加/取得";
    static constexpr std::string_view discussion =
        "共有中タブに拡張機能の overlay を表示し、ユーザーがカーソルで示した対象を DOM 注釈かスクショ領域注釈に自動分類する。\n"
        "CLI からは --selector で DOM 注釈、--x/--y/--width/--height で自動分類の領域注釈を追加できる。\n"
        "引数なしでは現在の注釈一覧を JSON で返す。注釈には kind(dom/screenshot)、viewport/page 座標、コメント、selector/text/style が含まれる。\n"
        "\n"
        "例:\n"
        "  plr annotate t1 --start\n"
        "  plr annotate t1 --selector \"button.save\" --comment \"保存ボタン\"\n"
        "  plr annotate t1 --x 120 --y 240 --width 360 --height 180 --comment \"この領域\"\n"
        "  plr annotate t1\n"
        "  plr annotate t1 --stop\n"
        "  plr annotate t1 --clear";

    TabTarget target;
    bool start = false;
    bool stop = false;
    bool clear = false;
    std::optional<std::string> selector;
    std::optional<std::string> comment;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::string> out;
    std::string format = "json";

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
