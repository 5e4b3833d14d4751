#include "plr/Skill/InstallSkill.hpp"

#include "GatewayCore/Constants.hpp"
#include "plr/Client/Errors.hpp"
#include "plr/Client/Printers.hpp"
#include "plr/Frame/CommandLine.hpp"
#include "plr/Skill/SkillBundle.hpp"
#include "plr/Files/WholeFiles.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace plr {
namespace {

// Far above any skill document; a bigger installed file is not ours to read and is replaced.
constexpr std::size_t installedFileLimit = 8 * 1024 * 1024;

// The installed file's text, or nothing when it is missing, unreadable, not valid UTF-8, too
// large, or not a regular file. A symbolic link (people keep these files in their dotfiles) is
// read through; a write replaces the link itself and never writes into what it points to.
std::optional<std::string> installedText(const fs::path& file) {
    try {
        std::string bytes = readWholeFile(file, {.followLinks = true, .maxBytes = installedFileLimit});
        if (!SkillBundle::isValidUTF8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Each line reports a step already taken, so it goes out at once; a line that cannot be
// written ends the command.
void printLine(const std::string& line) {
    printText(line + "\n");
    flushStandardOutput();
}

} // namespace

void InstallSkill::declare(CLI::App& app) {
    addFlag(app, "noUpgrade", noUpgrade, "古いバージョンでも上書きしない (通常は不要)");
    addOption(app, "target", target, "インストール先 (claude / codex / both, デフォルト both)");
}

void InstallSkill::run() {
    std::vector<fs::path> directories;
    if (target == "claude" || target == "both") directories.push_back(PLRConstants::claudeSkillsDir());
    if (target == "codex" || target == "both") directories.push_back(PLRConstants::codexSkillsDir());
    if (directories.empty()) {
        printLine("error: --target は claude / codex / both のいずれか");
        throw ExitStatus{1};
    }

    const std::string& version = SkillBundle::version();
    for (const fs::path& directory : directories) installOne(directory, version);

    const fs::path legacy = PLRConstants::claudeSkillsDir() / "pelorin.md";
    std::error_code error;
    if (fs::exists(fs::symlink_status(legacy, error)) && fs::remove_all(legacy, error) > 0 && !error)
        printLine("removed legacy: " + fs::absolute(legacy, error).string());
}

void InstallSkill::installOne(const fs::path& skillsDirectory, const std::string& version) const {
    const fs::path folder = fs::absolute(skillsDirectory) / "pelorin";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw std::runtime_error("could not create the folder " + folder.string() + ": " + error.message());
    const fs::path file = folder / "SKILL.md";

    const std::optional<std::string> current = installedText(file);
    const std::optional<std::string> installed =
        current ? SkillBundle::declaredVersion(*current, SkillBundle::VersionKey::anywhere) : std::nullopt;
    const std::string& markdown = SkillBundle::markdown();

    if (!installed) {
        placeWholeFile(file, markdown);
        printLine("installed: v" + version + " at " + file.string());
    } else if (*installed == version && current == markdown) {
        printLine("up-to-date: " + file.string() + " (v" + version + ")");
    } else if (*installed == version) {
        placeWholeFile(file, markdown);
        printLine("updated: content changed at " + file.string() + " (v" + version + ")");
    } else if (noUpgrade) {
        printLine("skipped: installed v" + *installed + ", bundled v" + version + " at " + file.string() +
                  ". Re-run without --no-upgrade to overwrite.");
    } else {
        placeWholeFile(file, markdown);
        printLine("upgraded: v" + *installed + " -> v" + version + " at " + file.string());
    }
}

} // namespace plr
