// The texts that help shows: every command's abstract in the root listing, and each command's
// abstract and the help text of each of its options and positional words.
#include "tests/support/PlrRunner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace plr::test {
namespace {

using Words = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses plr's help output into (first word, help text) pairs and compares them with tables of
// expected texts. The root listing of subcommands is checked in exact order. For each command, the
// abstract on the first line is checked, and its options and positional words are compared as a
// sorted set. entriesOf splits the help into lines, tracks which section header it is under, and
// reads each entry's text from a fixed column, using trimmed to strip padding; with joins the
// shared tab-targeting entries to a command's own ones.
std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

// The entries of the help sections named `section` ("Subcommands:", "Options:",
// "Positionals:"), in order: each entry's first word ("--format", "args", "status") and its help
// text, which stands in the second column, or on the next line after a long first column.
Entries entriesOf(const std::string& help, const std::string& section) {
    // Help texts start at column 34. An entry whose first column reaches that width has its text
    // moved to the next line, indented to exactly this column.
    constexpr std::size_t textColumn = 34;
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Entries entries;
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A line that is empty or not indented is a header or other top-level text. It opens the
        // wanted section only when it equals `section`, and any other such line, including an
        // empty one, closes it.
        if (line.empty() || line.front() != ' ') {
            inSection = line == section;
            continue;
        }
        // Lines indented by more than two spaces, and lines too short to hold a word, are not
        // entries and are skipped.
        if (!inSection || line.size() < 3 || line[2] == ' ') continue;
        // The first word runs from column 2 to the next space, so "  --format TEXT ..." gives
        // "--format" and the help entry gives "-h,--help". If there is no space, npos makes substr
        // take the rest of the line.
        const std::string first = line.substr(2, line.find(' ', 2) - 2);
        // The text is on the next line only when this line ends before the text column and the
        // next line's first non-space character sits exactly at column 34.
        const bool textOnNextLine = line.size() <= textColumn && i + 1 < lines.size() &&
                                    lines[i + 1].find_first_not_of(' ') == textColumn;
        // ++i consumes the continuation line so it is not read as an entry. std::min keeps substr
        // from being given a position past a short line's end, which would throw out_of_range; at
        // exactly the end it yields the empty text.
        entries.emplace_back(first, textOnNextLine ? trimmed(lines[++i]) : trimmed(line.substr(std::min(line.size(), textColumn))));
    }
    return entries;
}

// Without a newline, find returns npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(HelpText, RootListsEveryCommandWithItsAbstractInTableOrder) {
    // The entries are in the order the root must list them, and comparing the vectors checks that
    // order.
    const Entries expected = {
        {"status", "Gateway 起動状況と接続中拡張を表示"},
        {"tabs", "共有中タブ一覧を表示"},
        {"inspect", "Gateway 状態と共有中タブをまとめて表示"},
        {"read", "共有中タブの DOM テキスト + HTML を取得"},
        {"screenshot", "共有中タブのスクリーンショット (PNG)"},
        {"annotate", "DOM/スクショ領域を自動判定する注釈を開始/追加/取得"},
        {"console", "共有中タブの console ログ"},
        {"table", "HTML table のヘッダー・行・セルを抽出"},
        {"describe", "viewport 内のクリック可能要素を bbox 座標付きで列挙"},
        {"network", "共有中タブのネットワークリクエストを表示"},
        {"click", "要素をクリック (CSS selector / describe id / xy 座標)"},
        {"fill", "input/textarea にテキスト入力 (selector 必須)"},
        {"replace", "CSS selector に一致する DOM 要素を指定 HTML に差し替え"},
        {"type", "現在フォーカスがある場所にテキストを送る (canvas 等にも有効)"},
        {"key", "キー入力 (Enter / Space / ArrowDown / 単一文字 等)"},
        {"navigate", "タブを別 URL に遷移 (別 origin だと許可は自動失効する)"},
        {"scroll", "ページをホイールスクロール (delta指定)"},
        {"drag", "mousedown -> mousemove -> mouseup のドラッグ操作"},
        {"upload", "input[type=file] にローカルファイルを添付"},
        {"wait", "セレクタが現れる/消えるまで or 一定時間待つ"},
        {"record", "CLI 由来の PLR 操作を flow JSON に記録"},
        {"replay", "flow JSON を再生"},
        {"revoke", "タブの共有を解除"},
        {"audit", "監査ログ閲覧"},
        {"plugin", "PLR plugin をインストール/一覧/削除/更新"},
        {"install-skill",
         "Claude Code / Codex 用 Skill を ~/.claude/skills/ と ~/.codex/skills/ にインストール (デフォルトで両方、PLR バージョンに追従)"},
    };
    TempHome home;
    const RunResult help = runPlr(home, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(firstLine(help.out), "Pelorin CLI");
    EXPECT_EQ(entriesOf(help.out, "Subcommands:"), expected) << help.out;
}

// These are the entries shared by commands that take a target tab: the positional tab and the
// three options for matching a tab.
const Entries tabTarget = {
    {"tab", "tab ID or short ref from `plr tabs` (for example: 414636456 or t1)"},
    {"--match-url", "Resolve the shared tab by URL glob (example: \"*orbisly*\")"},
    {"--match-title", "Resolve the shared tab by title glob (example: \"*アプリ管理*\")"},
    {"--first", "Use the first matching tab when --match-url/title finds multiple tabs"},
};
// This drops the positional tab, for commands whose tab is part of their args word list, or whose
// positional is a file as in replay.
const Entries tabMatch(tabTarget.begin() + 1, tabTarget.end());

// The group comes first and the command's own entries after it. The order does not matter because
// both sides are sorted before comparison.
Entries with(const Entries& group, const Entries& own) {
    Entries all = group;
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

TEST(HelpText, EachCommandShowsItsAbstractAndTheHelpOfEachOption) {
    const struct {
        Words path;
        std::string abstract;
        Entries options;  // first word -> help text; the order of the help is not checked
    } cases[] = {
        {{"status"}, "Gateway 起動状況と接続中拡張を表示", {}},
        {{"tabs"}, "共有中タブ一覧を表示", {{"--compact", "ref/tabId/title/url だけに絞って表示"}, {"--format", "出力形式: json / text"}}},
        {{"inspect"}, "Gateway 状態と共有中タブをまとめて表示", {{"--full", "tabs を全フィールドで表示"}}},
        {{"read"},
         "共有中タブの DOM テキスト + HTML を取得",
         with(tabTarget, {{"--selector", "対象を絞る CSS selector (例: \"main\", \"#content\")"},
                          {"--as-markdown", "HTML を Markdown に変換 (token 効率)"},
                          {"--format", "出力形式: json / markdown / text / html"},
                          {"--keep-images", "Markdown 出力で画像 URL を残す"}})},
        {{"screenshot"},
         "共有中タブのスクリーンショット (PNG)",
         with(tabTarget, {{"--out", "出力 PNG パス (省略時 $TMPDIR/plr/screenshots/<tab>-<ts>.png)"},
                          {"--latest", "最後に保存したスクリーンショットのパスだけを表示"},
                          {"--x", "部分キャプチャ X (px)"},
                          {"--y", "部分キャプチャ Y (px)"},
                          {"--width", "部分キャプチャ幅 (px)"},
                          {"--height", "部分キャプチャ高さ (px)"}})},
        {{"annotate"},
         "DOM/スクショ領域を自動判定する注釈を開始/追加/取得",
         with(tabTarget, {{"--start", "注釈 overlay を開始"},
                          {"--stop", "注釈 overlay のキャプチャを停止 (既存注釈は残す)"},
                          {"--clear", "既存注釈を削除"},
                          {"--selector", "DOM 注釈として追加する CSS selector"},
                          {"--comment", "注釈コメント"},
                          {"--x", "自動分類する領域 X (viewport px)"},
                          {"--y", "自動分類する領域 Y (viewport px)"},
                          {"--width", "自動分類する領域幅 (viewport px)"},
                          {"--height", "自動分類する領域高さ (viewport px)"},
                          {"--out", "スクショ領域注釈だった場合に保存する PNG パス"},
                          {"--format", "出力形式: json / text"}})},
        {{"console"}, "共有中タブの console ログ", tabTarget},
        {{"table"},
         "HTML table のヘッダー・行・セルを抽出",
         with(tabTarget, {{"--selector", "対象 table または table を含む CSS selector"}, {"--format", "出力形式: json / markdown"}})},
        {{"describe"},
         "viewport 内のクリック可能要素を bbox 座標付きで列挙",
         with(tabTarget, {{"--all", "viewport 外の要素も含める"},
                          {"--limit", "最大件数 (デフォルト 80)"},
                          {"--kind", "kind フィルタ (button/input/link/clickable など)"},
                          {"--grid", "viewport を NxM に分割した座標も出す (例: 10x10)"}})},
        {{"network"},
         "共有中タブのネットワークリクエストを表示",
         with(tabTarget, {{"--url", "URL glob フィルタ"},
                          {"--method", "HTTP method フィルタ (GET/POST など)"},
                          {"--status-min", "最小 HTTP status (例: 400)"},
                          {"--type", "type フィルタ (xhr,fetch,document など。カンマ区切り可)"},
                          {"--request-id", "個別 requestId"},
                          {"--body", "requestId のレスポンス body を取得"},
                          {"--limit", "最大件数 (デフォルト 100)"}})},
        {{"click"},
         "要素をクリック (CSS selector / describe id / xy 座標)",
         with(tabTarget, {{"--selector", "クリック対象の CSS selector"},
                          {"--id", "`plr describe` の element id"},
                          {"--all", "`plr describe --all` 由来の id を解決"},
                          {"--grid", "`plr describe --grid` 由来の id を解決 (例: 10x10)"},
                          {"--limit", "`plr describe --limit` と同じ件数で id を解決"},
                          {"--x", "X 座標 (px、ビューポート左上から)"},
                          {"--y", "Y 座標"}})},
        {{"fill"},
         "input/textarea にテキスト入力 (selector 必須)",
         with(tabTarget, {{"--selector", "対象の CSS selector"}, {"--value", "入力する値"}})},
        {{"replace"},
         "CSS selector に一致する DOM 要素を指定 HTML に差し替え",
         with(tabTarget, {{"--selector", "置換対象の CSS selector"},
                          {"--html", "差し替え HTML"},
                          {"--html-file", "差し替え HTML を読むファイルパス"}})},
        {{"type"},
         "現在フォーカスがある場所にテキストを送る (canvas 等にも有効)",
         with(tabMatch, {{"args", "tab ID/ref and text, or just text when --match-url/title is used"}})},
        {{"key"},
         "キー入力 (Enter / Space / ArrowDown / 単一文字 等)",
         with(tabMatch, {{"args", "tab ID/ref and key, or just key when --match-url/title is used"},
                         {"--modifiers", "modifiers をカンマ区切り (alt,ctrl,cmd,shift)"}})},
        {{"navigate"},
         "タブを別 URL に遷移 (別 origin だと許可は自動失効する)",
         with(tabMatch, {{"args", "tab ID/ref and URL, or just URL when --match-url/title is used"}})},
        {{"scroll"},
         "ページをホイールスクロール (delta指定)",
         with(tabTarget, {{"--dy", "縦 delta px (正で下、負で上、デフォルト 0)"},
                          {"--dx", "横 delta px (正で右、負で左、デフォルト 0)"},
                          {"--at-x", "ホイール位置 X (省略時ビューポート中央)"},
                          {"--at-y", "ホイール位置 Y (省略時ビューポート中央)"}})},
        {{"drag"},
         "mousedown -> mousemove -> mouseup のドラッグ操作",
         with(tabTarget, {{"--from-selector", "ドラッグ元 CSS selector"},
                          {"--to-selector", "ドロップ先 CSS selector"},
                          {"--from-x", "ドラッグ元 X"},
                          {"--from-y", "ドラッグ元 Y"},
                          {"--to-x", "ドロップ先 X"},
                          {"--to-y", "ドロップ先 Y"},
                          {"--steps", "mousemove 補間ステップ数 (デフォルト 12)"}})},
        {{"upload"},
         "input[type=file] にローカルファイルを添付",
         with(tabTarget, {{"--selector", "対象の input[type=file] CSS selector"}, {"--file", "添付するローカルファイル"}})},
        {{"wait"},
         "セレクタが現れる/消えるまで or 一定時間待つ",
         with(tabTarget, {{"--selector", "待つ CSS selector"},
                          {"--hidden", "selector が消えるのを待つ (デフォルトは現れるのを待つ)"},
                          {"--ms", "固定 sleep ミリ秒 (selector を使わないとき)"},
                          {"--timeout", "selector のタイムアウト ms (デフォルト 10000)"}})},
        {{"record"},
         "CLI 由来の PLR 操作を flow JSON に記録",
         with(tabTarget, {{"--out", "出力 flow JSON パス"}, {"--name", "flow 名"}, {"--force", "既存の recording state を上書き"}})},
        {{"replay"},
         "flow JSON を再生",
         with(tabMatch, {{"file", "flow JSON path"}, {"--tab", "tab ID/ref override"}, {"--dry-run", "実行せずステップだけ表示"}})},
        {{"revoke"}, "タブの共有を解除", tabTarget},
        {{"audit"}, "監査ログ閲覧", {{"--lines", "末尾何件 (デフォルト 50)"}}},
        {{"plugin"}, "PLR plugin をインストール/一覧/削除/更新", {}},
        {{"plugin", "list"}, "plugin 一覧を表示", {{"--loaded", "起動中 Gateway が実際にロード済みの plugin を表示"}}},
        {{"plugin", "install"},
         "~/.plr/plugins に plugin をインストール",
         {{"source", "GitHub repo (user/repo), git URL, or local plugin directory"},
          {"--name", "インストール名 (省略時 source から推定)"},
          {"--force", "既存 plugin を置き換える"},
          {"--yes", "任意 JS を Gateway にロードする警告を確認済みとして進める"}}},
        {{"plugin", "uninstall"}, "user-installed plugin を削除", {{"name", "plugin name"}}},
        {{"plugin", "update"}, "git clone された user plugin を更新", {{"name", "plugin name (省略時は全 user plugin)"}}},
        {{"install-skill"},
         "Claude Code / Codex 用 Skill を ~/.claude/skills/ と ~/.codex/skills/ にインストール (デフォルトで両方、PLR バージョンに追従)",
         {{"--no-upgrade", "古いバージョンでも上書きしない (通常は不要)"},
          {"--target", "インストール先 (claude / codex / both, デフォルト both)"}}},
    };
    // One home serves every run, since help only prints and the runs do not depend on one another.
    TempHome home;
    for (const auto& c : cases) {
        Words args = c.path;
        args.push_back("--help");
        const RunResult help = runPlr(home, args);
        std::string name;
        // This builds a label such as " plugin install" for failure messages.
        for (const auto& word : c.path) name += " " + word;
        ASSERT_EQ(help.status, 0) << name << ": " << help.err;
        EXPECT_EQ(firstLine(help.out), c.abstract) << name;

        // Every option and positional word shown, except help itself, is one of the command's.
        Entries shown = entriesOf(help.out, "Positionals:");
        // Every command lists "-h,--help" under Options, so it is left out and the expected tables
        // name only each command's own entries.
        for (const auto& entry : entriesOf(help.out, "Options:"))
            if (entry.first != "-h,--help") shown.push_back(entry);
        Entries expected = c.options;
        // Sorting both sides ignores the order of the help, but an entry shown twice would still
        // make the comparison fail.
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected) << name << ":\n" << help.out;
    }
}

// A list of words reads "TEXT ..." in the entry and "[args...]" in the usage, one ellipsis each.
TEST(HelpText, WordListsShowOneEllipsis) {
    TempHome home;
    for (const char* command : {"type", "key", "navigate"}) {
        const RunResult help = runPlr(home, {command, "--help"});
        // The two trailing spaces show that padding follows the ellipsis before the text column.
        EXPECT_NE(help.out.find("\n  args TEXT ...  "), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("... ..."), std::string::npos) << help.out;
        // The usage line must name the word list exactly once, as "[args...]".
        EXPECT_NE(help.out.find("Usage: plr " + std::string(command) + " [OPTIONS] [args...]\n"), std::string::npos)
            << help.out;
    }
}

} // namespace
} // namespace plr::test
