/*
 * Declares the commands that act in one shared tab, plus revoke. Each has text constants typeName
 * and abstract, and sometimes discussion, along with the fields its options fill and a declare/run
 * pair. Most hold a TabTarget. Type, Key and Navigate instead hold TabMatchOptions plus raw
 * positional words, which splitTabWords divides into a tab token and payload.
 */
#pragma once

#include "plr/Frame/CommandLine.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The commands that act in one shared tab, and revoke, which ends a tab's sharing.
namespace plr {

struct Click {
    static constexpr std::string_view typeName = "Click";
    static constexpr std::string_view abstract = "要素をクリック (CSS selector / describe id / xy 座標)";

    TabTarget target;
    std::optional<std::string> selector;
    // An element id; all, grid and limit travel with it, and their help ties them to the describe
    // options under which the id was produced.
    std::optional<std::int64_t> id;
    bool all = false;
    std::optional<std::string> grid;
    std::optional<std::int64_t> limit;
    // Coordinates count only as a pair. Click::run refuses a lone x or y unless a selector or id
    // is also given.
    std::optional<double> x;
    std::optional<double> y;

    void declare(CLI::App& app);
    void run();
};

struct Fill {
    static constexpr std::string_view typeName = "Fill";
    static constexpr std::string_view abstract = "input/textarea にテキスト入力 (selector 必須)";

    TabTarget target;
    // Plain strings, not optionals, because Fill's declare marks both options as required.
    std::string selector;
    std::string value;

    void declare(CLI::App& app);
    void run();
};

struct Replace {
    static constexpr std::string_view typeName = "Replace";
    static constexpr std::string_view abstract = "CSS selector に一致する DOM 要素を指定 HTML に差し替え";
    static constexpr std::string_view discussion =
        "現在のタブ上だけの一時的な DOM 書き換え。通常の write operation と同じく、\n"
        "popup の承認設定が ON の場合は実行前に承認を求める。\n"
        "\n"
        "例:\n"
        "  plr replace t1 --selector 'svg[aria-label=\"github logo\"]' --html '<span>★</span>'\n"
        "  plr replace t1 --selector '#logo' --html-file ./replacement.html";

    TabTarget target;
    std::string selector;
    std::optional<std::string> html;
    std::optional<std::string> htmlFile;

    void declare(CLI::App& app);
    void run();
};

struct Type {
    static constexpr std::string_view typeName = "Type";
    static constexpr std::string_view abstract = "現在フォーカスがある場所にテキストを送る (canvas 等にも有効)";

    // No TabTarget here: when a tab token is used, it is the first of args, split off by
    // splitTabWords.
    TabMatchOptions match;
    std::vector<std::string> args;

    void declare(CLI::App& app);
    void run();
};

struct Key {
    static constexpr std::string_view typeName = "Key";
    static constexpr std::string_view abstract = "キー入力 (Enter / Space / ArrowDown / 単一文字 等)";

    // Same layout as Type, with modifiers as an optional extra.
    TabMatchOptions match;
    std::vector<std::string> args;
    std::optional<std::string> modifiers;

    void declare(CLI::App& app);
    void run();
};

struct Navigate {
    static constexpr std::string_view typeName = "Navigate";
    static constexpr std::string_view abstract = "タブを別 URL に遷移 (別 origin だと許可は自動失効する)";

    // As with Type and Key, the tab comes either from a glob or from the first word.
    TabMatchOptions match;
    std::vector<std::string> args;

    void declare(CLI::App& app);
    void run();
};

struct Scroll {
    static constexpr std::string_view typeName = "Scroll";
    static constexpr std::string_view abstract = "ページをホイールスクロール (delta指定)";
    static constexpr std::string_view discussion =
        "マウスホイールイベント (CDP Input.dispatchMouseEvent type=mouseWheel) として送る。\n"
        "ブラウザがカーソル位置の祖先 scrollable 要素を自動で選ぶので、内側 div の\n"
        "overflow:auto エリア (Gemini / ChatGPT / Slack 等のチャット履歴) にも効く。\n"
        "\n"
        "--at-x / --at-y を省略するとビューポート中央でホイールが発生する。\n"
        "\n"
        "例:\n"
        "  plr scroll 328 --dy 800              # 800px 下にスクロール\n"
        "  plr scroll 328 --dy -800             # 800px 上に\n"
        "  plr scroll 328 --dy 800 --at-x 1200 --at-y 400  # 右側パネルだけスクロール";

    TabTarget target;
    // Both deltas default to 0, so an axis that is not given does not scroll.
    double dy = 0;
    double dx = 0;
    std::optional<double> atX;
    std::optional<double> atY;

    void declare(CLI::App& app);
    void run();
};

struct Drag {
    static constexpr std::string_view typeName = "Drag";
    static constexpr std::string_view abstract = "mousedown -> mousemove -> mouseup のドラッグ操作";

    TabTarget target;
    std::optional<std::string> fromSelector;
    std::optional<std::string> toSelector;
    std::optional<double> fromX;
    std::optional<double> fromY;
    std::optional<double> toX;
    std::optional<double> toY;
    // Sent with every drag, default 12.
    std::int64_t steps = 12;

    void declare(CLI::App& app);
    void run();
};

struct Upload {
    static constexpr std::string_view typeName = "Upload";
    static constexpr std::string_view abstract = "input[type=file] にローカルファイルを添付";

    TabTarget target;
    std::string selector;
    std::string file;

    void declare(CLI::App& app);
    void run();
};

struct Wait {
    static constexpr std::string_view typeName = "Wait";
    static constexpr std::string_view abstract = "セレクタが現れる/消えるまで or 一定時間待つ";
    static constexpr std::string_view discussion =
        "--selector を指定すると、その要素が visible になるまで polling (デフォルト 10s タイムアウト)。\n"
        "--hidden 付きなら逆に消えるまで待つ。--ms だけ指定すると単純な sleep。\n"
        "polling 間隔は 200ms 固定。timeout 時はエラーを返す。\n"
        "\n"
        "例:\n"
        "  plr wait 445 --selector \".loaded\"           # .loaded が出るまで最大 10s\n"
        "  plr wait 445 --selector \".spinner\" --hidden # .spinner が消えるまで最大 10s\n"
        "  plr wait 445 --ms 1500                       # 1.5s 待つだけ\n"
        "  plr wait 445 --selector \"h1\" --timeout 30000 # 30s タイムアウト";

    TabTarget target;
    std::optional<std::string> selector;
    bool hidden = false;
    std::optional<std::int64_t> ms;
    // Milliseconds, as the examples in discussion show (30000 for 30s); ms alone gives a plain
    // sleep.
    std::int64_t timeout = 10000;

    void declare(CLI::App& app);
    void run();
};

struct Revoke {
    static constexpr std::string_view typeName = "Revoke";
    static constexpr std::string_view abstract = "タブの共有を解除";

    // Only the target: revoke needs nothing beyond which tab to stop sharing.
    TabTarget target;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
