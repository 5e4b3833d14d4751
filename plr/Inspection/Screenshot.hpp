#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plr {

// "screenshots" in the user's own plr folder, created on every call: "$TMPDIR/plr" when TMPDIR
// is set and not empty (made absolute), else "/tmp/plr-<uid>". Both folders are private to the
// user (0700, owned by us, not symbolic links), so that in a shared /tmp nobody else can read
// the screenshots or point our writes elsewhere; one that others can enter is refused, not
// narrowed, as it may hold what they put there. Throws (std::filesystem::filesystem_error, or
// std::runtime_error saying how to mend the folder) naming the path when it cannot be used.
std::filesystem::path screenshotDirectory();

// The label with every code point other than ASCII letters, digits, "_", "." and "-" replaced
// by "-".
std::string sanitizedScreenshotLabel(std::string_view label);

// <screenshot directory>/<sanitised label>-<yyyyMMdd-HHmmss local time>.png; the file is not
// created. Fails only as screenshotDirectory() does.
std::string defaultScreenshotPath(const std::string& tabLabel);

// Strict standard Base64 ("=" only as padding of the last group); nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

// Writes the PNG of a "screenshot_tab" result to outPath, records the path in latest.txt and
// returns {"path", "bytes"}. A result without a usable data URL is reported as one plain-text
// line on standard error (ExitStatus{1}) before anything is written; file-system failures pass
// as std::filesystem::filesystem_error.
JSON saveScreenshotResult(const std::optional<JSON>& result, const std::string& outPath);

struct Screenshot {
    static constexpr std::string_view typeName = "Screenshot";
    static constexpr std::string_view abstract = "共有中タブのスクリーンショット (PNG)";
    static constexpr std::string_view discussion = "フル領域 (デフォルト) または --x/--y/--width/--height で部分キャプチャ。\n"
                                                   "部分キャプチャはエージェントのトークン効率に大きく効く。";

    TabTarget target;
    std::optional<std::string> out;
    bool latest = false;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
