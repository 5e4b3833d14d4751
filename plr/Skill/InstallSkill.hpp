#pragma once

#include "plr/Frame/CommandLine.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace plr {

// Installs the skill document for Claude Code and Codex and keeps it in step with its version.
struct InstallSkill {
    static constexpr std::string_view declaredName = "install-skill";
    static constexpr std::string_view abstract =
        "Claude Code / Codex 用 Skill を ~/.claude/skills/ と ~/.codex/skills/ にインストール (デフォルトで両方、PLR バージョンに追従)";

    bool noUpgrade = false;
    std::string target = "both";

    void declare(CLI::App& app);
    void run();

    // Brings "pelorin/SKILL.md" in one skill directory in step with the document of `version`
    // and prints the one line that says what it did.
    void installOne(const std::filesystem::path& skillsDirectory, const std::string& version) const;
};

} // namespace plr
