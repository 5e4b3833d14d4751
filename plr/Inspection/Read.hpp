/*
 * Options of the read command: format defaults to json, and markdown, text or html print the
 * reply's member of that name instead of the whole reply.
 */
#pragma once

#include "plr/Inspection/TabTarget.hpp"

#include "plr/Frame/CommandLine.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plr {

struct Read {
    static constexpr std::string_view typeName = "Read";
    static constexpr std::string_view abstract = "共有中タブの DOM テキスト + HTML を取得";
    static constexpr std::string_view discussion =
        "オプションでタブ全体ではなく特定要素だけ、HTML を Markdown 化して返すこともできる。\n"
        "エージェントのコンテキスト効率のため、長いページでは --selector か --as-markdown を推奨。";

    TabTarget target;
    std::optional<std::string> selector;
    bool asMarkdown = false;
    std::string format = "json";
    // Takes effect only when Markdown is requested, by the flag or by --format markdown.
    bool keepImages = false;

    void declare(CLI::App& app);
    void run();
};

} // namespace plr
